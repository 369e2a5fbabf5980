// A host name whose look-up never ends must not hold a connection attempt
// past its deadline. The executable's asynchronous look-up functions stand
// in for a resolver that never answers, for one name (the client
// libraries' own getaddrinfo too, so that a library that reached the name
// would hang the test).

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.h"

namespace {

constexpr const char* kBlackHole = "black-hole.invalid";

// The requests for the black hole: in progress for ever, and, as in the C
// library's own list, still known when the process ends (the plugin leaves
// them to the system).
std::mutex gMu;
auto* const gNeverAnswered = new std::set<const gaicb*>;

bool NeverAnswered(const gaicb* r) {
  std::lock_guard lk(gMu);
  return gNeverAnswered->contains(r);
}

template <class Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  if (node && std::strcmp(node, kBlackHole) == 0) {
    std::this_thread::sleep_for(std::chrono::hours(1));
    return EAI_AGAIN;
  }
  static const auto next = Next<int (*)(const char*, const char*, const addrinfo*, addrinfo**)>("getaddrinfo");
  return next(node, service, hints, res);
}

extern "C" int getaddrinfo_a(int mode, gaicb* list[], int n, sigevent* sig) {
  if (n == 1 && list[0]->ar_name && std::strcmp(list[0]->ar_name, kBlackHole) == 0) {
    std::lock_guard lk(gMu);
    gNeverAnswered->insert(list[0]);
    return 0;
  }
  static const auto next = Next<int (*)(int, gaicb*[], int, sigevent*)>("getaddrinfo_a");
  return next(mode, list, n, sig);
}

extern "C" int gai_error(gaicb* r) {
  if (NeverAnswered(r)) return EAI_INPROGRESS;
  static const auto next = Next<int (*)(gaicb*)>("gai_error");
  return next(r);
}

extern "C" int gai_suspend(const gaicb* const list[], int n, const timespec* timeout) {
  if (n == 1 && NeverAnswered(list[0])) {
    std::this_thread::sleep_for(std::chrono::seconds(timeout->tv_sec) + std::chrono::nanoseconds(timeout->tv_nsec));
    return EAI_AGAIN;
  }
  static const auto next = Next<int (*)(const gaicb* const[], int, const timespec*)>("gai_suspend");
  return next(list, n, timeout);
}

extern "C" int gai_cancel(gaicb* r) {
  if (NeverAnswered(r)) return EAI_NOTCANCELED;
  static const auto next = Next<int (*)(gaicb*)>("gai_cancel");
  return next(r);
}

namespace database {
namespace {

TEST(DriverOpen, HostNameLookupCannotOutlastTheDeadline) {
  // Every kind at once: each has a TLS and a plain attempt of 5 seconds.
  std::vector<std::future<std::pair<support::Error, std::chrono::steady_clock::duration>>> runs;
  for (const char* kind : {"postgres", "mysql", "mssql"}) {
    runs.push_back(std::async(std::launch::async, [kind] {
      const auto start = std::chrono::steady_clock::now();
      auto err = New()->Open(services::ConnectionSettings{kind, kBlackHole, "5432", "u", "p", "db"});
      return std::make_pair(err, std::chrono::steady_clock::now() - start);
    }));
  }
  for (auto& run : runs) {
    auto [err, took] = run.get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "context deadline exceeded");
    EXPECT_LT(took, std::chrono::seconds(12));
  }
}

}  // namespace
}  // namespace database

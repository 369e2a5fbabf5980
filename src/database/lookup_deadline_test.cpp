// A host name whose lookup never ends must not hold a connection attempt
// past its deadline. The executable's getaddrinfo stands in for a resolver
// that never answers, for one name.

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.h"

namespace {
constexpr const char* kBlackHole = "black-hole.invalid";
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  if (node && std::strcmp(node, kBlackHole) == 0) {
    std::this_thread::sleep_for(std::chrono::hours(1));
    return EAI_AGAIN;
  }
  using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(node, service, hints, res);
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

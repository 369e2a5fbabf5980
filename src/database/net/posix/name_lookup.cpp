#include "database/net/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <ctime>

namespace database {
namespace {

using Clock = std::chrono::steady_clock;

// What glibc's look-up thread works on, until it is done with it. The
// request block begins with the gaicb that glibc's list points to, so that
// a request left to it is reachable (for a leak checker too).
struct Request {
  gaicb cb{};
  addrinfo hints{};
  std::string host;
};

bool IsAddress(const std::string& host) {
  unsigned char addr[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

void Free(Request* r) {
  if (r->cb.ar_result) freeaddrinfo(r->cb.ar_result);
  delete r;
}

}  // namespace

bool LookedUpWithin(const std::string& host, Clock::time_point deadline) {
  if (host.empty() || IsAddress(host)) return true;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot follow glibc's look-up thread (the C library
  // starts it unseen, and the sanitizer's runtime fails in it): its builds
  // look the name up here, unbounded, which their tests do not need.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) freeaddrinfo(found);
  (void)deadline;
  return true;
#else
  auto* r = new Request{{}, {}, host};
  r->hints.ai_family = AF_UNSPEC;
  r->hints.ai_socktype = SOCK_STREAM;
  r->cb.ar_name = r->host.c_str();
  r->cb.ar_request = &r->hints;
  gaicb* list[] = {&r->cb};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
    delete r;
    return true;  // not started: the library looks the name up itself
  }
  for (;;) {
    if (gai_error(&r->cb) != EAI_INPROGRESS) {
      Free(r);
      return true;
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    (void)gai_suspend(list, 1, &wait);  // done, timed out or interrupted: asked again above
  }
  switch (gai_cancel(&r->cb)) {
    case EAI_CANCELED:
      delete r;
      return false;
    case EAI_ALLDONE:
      Free(r);
      return true;
    default:
      // Still under way in glibc's thread, which writes its answer into the
      // request whenever it comes: the request stays for it (this process
      // lives for one request).
      return false;
  }
#endif
}

}  // namespace database

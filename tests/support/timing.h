#pragma once
// Timing margins of tests. Sanitized builds run several times slower, so a
// margin that only bounds how long something may take is stretched by
// TW_TIME_SCALE (default 4 under AddressSanitizer or ThreadSanitizer, else 1).
// Lower bounds (a timeout that must not fire early) are never stretched.

#include <chrono>
#include <cstdlib>

namespace testkit {

inline double TimeScale() {
  if (const char* s = std::getenv("TW_TIME_SCALE")) {
    const double v = std::strtod(s, nullptr);
    if (v >= 1) return v;
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 4;
#else
  return 1;
#endif
}

template <class Rep, class Period>
std::chrono::milliseconds Slack(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d * TimeScale());
}

}  // namespace testkit

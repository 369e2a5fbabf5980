// The look-up answers a name the system knows within the deadline, on Linux
// and under Wine (where the asynchronous look-up is the system's own).
#include "database/net/name_lookup.h"

#include <chrono>

#include <gtest/gtest.h>

namespace database {
namespace {

using Clock = std::chrono::steady_clock;

TEST(NameLookup, AnswersAKnownNameAndAddressesAtOnce) {
  for (const char* host : {"localhost", "127.0.0.1", "::1", ""}) {
    SCOPED_TRACE(host);
    const auto start = Clock::now();
    EXPECT_TRUE(LookedUpWithin(host, start + std::chrono::seconds(10)));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace database

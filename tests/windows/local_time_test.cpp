// Local time is Windows' own zone, whatever a TZ variable says: run under
// Wine with TZ set to an IANA name (which Wine's own zone follows, and the C
// runtime would take as UTC). Its one argument names the zone expected:
// "kolkata" (Asia/Kolkata, +05:30 all year) or "berlin" (Europe/Berlin,
// +01:00 in winter, +02:00 in summer).

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "querylog/query_log.h"
#include "support/os.h"

namespace {

std::string g_zone;

struct Instant {
  std::time_t utc;
  int hour, minute, offset;  // the wall clock and seconds east of UTC
};

TEST(LocalTime, IsWindowsZone) {
  // 2024-01-15 12:00:00Z and 2024-07-15 12:00:00Z.
  constexpr std::time_t winter = 1705320000, summer = 1721044800;
  const std::vector<Instant> want =
      g_zone == "kolkata"
          ? std::vector<Instant>{{winter, 17, 30, 19800}, {summer, 17, 30, 19800}}
          : std::vector<Instant>{{winter, 13, 0, 3600}, {summer, 14, 0, 7200}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.utc);
    const std::tm tm = support::LocalTime(w.utc);
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_mday, 15);
    EXPECT_EQ(tm.tm_hour, w.hour);
    EXPECT_EQ(tm.tm_min, w.minute);
    EXPECT_EQ(tm.tm_sec, 0);
    EXPECT_EQ(support::UtcOffset(w.utc, tm), w.offset);
  }
  // The query log's times are those.
  const auto at = querylog::Clock::from_time_t(want[1].utc);
  const std::string record = querylog::FormatRecord(at, at, at, "svc", "SELECT 1", {});
  const std::string clock = (want[1].hour < 10 ? "0" : "") + std::to_string(want[1].hour) + ":" +
                            (want[1].minute < 10 ? "0" : "") + std::to_string(want[1].minute) + ":00";
  EXPECT_EQ(record.substr(0, 20), "2024/07/15 " + clock + " ") << record;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: local_time_test kolkata|berlin\n");
    return 2;
  }
  g_zone = argv[1];
  return RUN_ALL_TESTS();
}

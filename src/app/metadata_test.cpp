/*
 * Checks the time conversions in both directions and the version record as fields and as JSON.
 */
#include "app/metadata.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(Metadata, TimeTexts) {
  EXPECT_EQ(FormatRFC3339Nano(Time::Zero()), "0001-01-01T00:00:00Z");
  auto compiled = ParseRFC1123Z("Wed, 10 Nov 2021 10:05:11 +0000");
  ASSERT_TRUE(compiled);
  EXPECT_EQ(FormatRFC3339Nano(*compiled), "2021-11-10T10:05:11Z");
  auto east = ParseRFC1123Z("Wed, 10 Nov 2021 10:05:11 +0530");
  ASSERT_TRUE(east);
  // The same clock reading at +05:30 is an earlier instant, by 19800 seconds.
  EXPECT_EQ(east->sec, compiled->sec - 5 * 3600 - 30 * 60);
  EXPECT_EQ(FormatRFC3339Nano(*east), "2021-11-10T10:05:11+05:30");
  // Covers a trimmed fraction, a negative offset and a local date that falls before 1970, all at
  // once.
  EXPECT_EQ(FormatRFC3339Nano(Time{0, 120000000, -3600, false}), "1969-12-31T23:00:00.12-01:00");
  EXPECT_FALSE(ParseRFC1123Z("10 Nov 2021"));
  EXPECT_FALSE(ParseRFC1123Z("Wed, 10 Foo 2021 10:05:11 +0000"));
}

// The JSON is compared only up to running_since, because that value differs from run to run.
TEST(Metadata, VersionRecord) {
  auto v = CreateVersion();
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->FileVersion, "1.0.352.0");
  EXPECT_EQ(v->ProductVersion, "1.0.352");
  EXPECT_EQ(v->Name, "tarnwell_agent_plugin.exe");
  const std::string json = VersionJSON(*v);
  EXPECT_TRUE(json.starts_with(
      R"({"name":"tarnwell_agent_plugin.exe","file_version":"1.0.352.0","product_version":"1.0.352",)"
      R"("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"","compiled_on":"2021-11-10T10:05:11Z","running_since":")"))
      << json;
  // The same record for the whole process.
  EXPECT_EQ(GetMetadata()->RunningSince.nsec, v->RunningSince.nsec);
}

}  // namespace
}  // namespace app

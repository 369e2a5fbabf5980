#include "config/config.h"
#include "tests/support/temp_dir.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "support/path.h"
#include "tests/support/small_stack.h"

namespace config {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFull = R"({
  "pluginPath": {"sql": "/sql", "test_new_connection": "/tnc", "test_existing_connection": "/tec",
                 "add_service": "/add", "read_services": "/read", "update_service": "/upd",
                 "remove_service": "/rm", "read_log": "/log"},
  "agentPath": {"data": "/tarnwell/data"},
  "logSettings": {"logLevel": "info", "maxLogFileSizeInMB": 10, "oldLogFileToKeep": 3},
  "gRPCSettings": {"serverURL": "localhost:8443", "maxChunkSizeKB": 64, "keepAlive": "1h30m"},
  "requestTimeout": {"duration": "30ms"},
  "serviceConfigFile": {"path": "/var/lib/plugin/services.json"},
  "tls": {"skipVerify": true, "srv": "reports.example"},
  "dbLog": {"logsDirPath": "/var/log/q", "keepLogFiles": 5, "maxFileSizeKB": 1024, "defaultRecordsCount": 100},
  "namedPipes": {"brokerPath": "/broker", "userAgent": "plugin/1", "ttlSeconds": 7},
  "dbTLS": {"verify": true, "caFile": "C:\\ProgramData\\corp\\db-ca.pem"},
  "actionTimeout": {"duration": "10m"},
  "maxResultSizeMB": 512,
  "Log": {"logLevel": "debug", "destination": "FILE", "filename": "/tmp/never.log"},
  "LogThreads": 2
} trailing text is ignored)";

TEST(Config, ParsesEveryMember) {
  auto c = Parse(kFull);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->PluginPath.SQL, "/sql");
  EXPECT_EQ(c->PluginPath.ReadLog, "/log");
  EXPECT_EQ(c->AgentPath.Data, "/tarnwell/data");
  EXPECT_EQ(c->LogSettings.MaxLogFileSizeInMB, 10);
  EXPECT_EQ(c->GRPCSettings.ServerURL, "localhost:8443");
  EXPECT_EQ(c->GRPCSettings.MaxChunkSizeKB, 64);
  EXPECT_EQ(c->GRPCSettings.KeepAlive, 90min);
  EXPECT_EQ(c->RequestTimeout.Duration, 30ms);
  EXPECT_EQ(c->ServiceConfigFile.Path, "/var/lib/plugin/services.json");
  EXPECT_TRUE(c->TLS.SkipVerify);
  EXPECT_EQ(c->TLS.Srv, "reports.example");
  EXPECT_EQ(c->DBLog.LogsDirPath, "/var/log/q");
  EXPECT_EQ(c->DBLog.DefaultRecordsCount, 100);
  EXPECT_EQ(c->NamedPipes.TTLSeconds, 7);
  EXPECT_TRUE(c->DBTLS.Verify);
  EXPECT_EQ(c->DBTLS.CAFile, "C:\\ProgramData\\corp\\db-ca.pem");
  EXPECT_EQ(c->ActionTimeout.Duration, 10min);  // as written: no factor
  EXPECT_EQ(c->MaxResultSizeMB, 512);
  EXPECT_EQ(c->Log.LogLevel, logging::Level::Debug);
  EXPECT_EQ(c->Log.Destination, logging::Destination::File);
  EXPECT_EQ(c->LogThreads, 2);
}

TEST(Config, MemberNamesIgnoreCase) {
  // The keepAlive of "0" needs no unit, unlike "30", which is refused for lacking one.
  auto c = Parse(R"({"PluginPath": {"SQL": "/a", "Read_Log": "/b"}, "GRPCSETTINGS": {"MaxChunkSizeKB": 1, "KEEPALIVE": "0"}})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->PluginPath.SQL, "/a");
  EXPECT_EQ(c->PluginPath.ReadLog, "/b");
  EXPECT_EQ(c->GRPCSettings.MaxChunkSizeKB, 1);
  EXPECT_EQ(c->GRPCSettings.KeepAlive, 0ns);
}

TEST(Config, MissingMembersStayZero) {
  auto c = Parse("{}");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->RequestTimeout.Duration, 0ns);
  EXPECT_EQ(c->GRPCSettings.MaxChunkSizeKB, 0);
  EXPECT_EQ(c->GRPCSettings.ServerURL, "");
  EXPECT_EQ(c->AgentPath.Data, "");
  EXPECT_FALSE(c->Log.LogLevel.has_value());
  EXPECT_FALSE(c->DBTLS.Verify);
  EXPECT_EQ(c->ActionTimeout.Duration, 0ns);
  EXPECT_EQ(c->MaxResultSizeMB, 0);
}

TEST(Config, Failures) {
  // Two rows depend on exact behaviour. Size 0 together with keepAlive "bad" must report the size,
  // which fixes the order of the checks. The size 9007199254740992 is 2^53, and times 1024 that is
  // 2^63, one more than a signed 64-bit integer holds.
  struct Case {
    const char* doc;
    const char* want;  // exact text, or empty to only require a failure
  } cases[] = {
      {R"({"requestTimeout": "30s"})", ""},
      {R"({"requestTimeout": {"duration": "30"}})", R"(time: missing unit in duration "30")"},
      {R"({"requestTimeout": {"duration": "abc"}})", R"(time: invalid duration "abc")"},
      {R"({"gRPCSettings": {"maxChunkSizeKB": 0, "keepAlive": "bad"}})",
       "invalid config file: MaxChunkSizeKB property should be > 0"},
      {R"({"gRPCSettings": {"maxChunkSizeKB": -5, "keepAlive": "1s"}})",
       "invalid config file: MaxChunkSizeKB property should be > 0"},
      {R"({"gRPCSettings": {"maxChunkSizeKB": 9007199254740992, "keepAlive": "1s"}})",
       "invalid config file: MaxChunkSizeKB property is too large"},
      {R"({"gRPCSettings": {"maxChunkSizeKB": 5}})", R"(time: invalid duration "")"},
      {R"({"gRPCSettings": {"maxChunkSizeKB": "5", "keepAlive": "1s"}})", ""},
      {R"({"tls": {"skipVerify": "yes"}})", "json: cannot unmarshal string into Go struct field TLS.skipVerify of type bool"},
      {R"({"dbLog": {"keepLogFiles": 1.5}})", "json: cannot unmarshal number 1.5 into Go struct field DBLog.keepLogFiles of type int"},
      {"", "EOF"},
      {"   \n", "EOF"},
      {"{\"pluginPath\": ", "unexpected EOF"},
      {"nonsense", "invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.doc);
    ASSERT_FALSE(got) << c.doc;
    // Tests the first character of want, which is the terminating zero for an empty text; such
    // rows skip the exact comparison.
    if (*c.want) {
      EXPECT_EQ(got.error().message(), c.want) << c.doc;
    }
    // Holds for the rows without an expected text too: a failure must carry some message.
    EXPECT_FALSE(got.error().message().empty());
  }
  // The largest bound whose byte size still fits.
  auto largest = Parse(R"({"gRPCSettings": {"maxChunkSizeKB": 9007199254740991, "keepAlive": "1s"}})");
  ASSERT_TRUE(largest) << largest.error().message();
  // 9007199254740991 * 1024 is 9223372036854774784, which is 1023 below the 64-bit maximum; one
  // more kilobyte would overflow.
  EXPECT_EQ(largest->GRPCSettings.MaxChunkSizeKB * 1024, 9223372036854774784);
}

TEST(Config, DeepNestingFailsCleanlyOnASmallStack) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& doc : {deep, R"({"Log": {"logLevel": )" + deep + "}}"}) {
    decltype(Parse(doc)) got;
    testkit::RunOnSmallStack([&] { got = Parse(doc); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "invalid character '[' exceeded max depth");
  }
}

TEST(Config, RelativeServiceFileIsMadeAbsolute) {
  // An empty path resolves to the working directory, which gives the base for both expectations
  // below.
  auto cwd = support::AbsPath("");
  ASSERT_TRUE(cwd);
  auto c = Parse(R"({"serviceConfigFile": {"path": "./data/../svc.json"}})");
  ASSERT_TRUE(c);
  // "./data/../svc.json" shrinks to "svc.json" under that directory, and data does not have to
  // exist.
  EXPECT_EQ(c->ServiceConfigFile.Path, support::JoinPath(*cwd, "svc.json"));
  // An object without "path" still goes through the reader and ends up as the working directory.
  auto empty = Parse(R"({"serviceConfigFile": {}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ServiceConfigFile.Path, *cwd);
}

TEST(Config, LoadReadsTheCleanedPath) {
  testkit::TempDir dir;
  const std::string missing = dir.path() + "/missing.json";
  EXPECT_EQ(Load(missing).error().message(), "open " + missing + ": No such file or directory");

  dir.Write("a.json", R"({"pluginPath": {"sql": "/first"}})");
  auto c = Load(dir.path() + "/./a.json");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->PluginPath.SQL, "/first");
}

}  // namespace
}  // namespace config

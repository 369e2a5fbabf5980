/*
 * Checks the line writer by pointing it at a sink that keeps lines in a vector, then comparing
 * their text or their number; other cases check the setting words, the registry and the default
 * file name directly. Make constructs its writers without Create, so those cases need no unique
 * logger name. The two cases that expect default file names set the program path first, because
 * the names are built from it.
 */
#include "logging/line_writer.h"

#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace logging {
namespace {

// Holds a borrowed pointer, so the vector must outlive the writer; the cases declare it before the
// writer, which is therefore destroyed first.
struct Capture final : Sink {
  explicit Capture(std::vector<std::string>* out) : out(out) {}
  void Write(std::string_view l) override { out->emplace_back(l); }
  std::vector<std::string>* out;
};

std::shared_ptr<LineWriter> Make(std::optional<Level> level, std::vector<std::string>* out) {
  WriterConfig c;
  c.LogLevel = level;
  c.ServiceName = "plugin.exe";
  auto l = std::make_shared<LineWriter>(c, "WS01");
  l->SetSink(std::make_unique<Capture>(out));
  return l;
}

TEST(LineWriter, LineLayout) {
  std::vector<std::string> lines;
  auto l = Make(Level::Info, &lines);
  l->Info("", "requested \"SQL\" action");
  l->Info("tx-9", "with transaction");
  l->Error("", "", "boom");
  ASSERT_EQ(lines.size(), 3u);
  // Two spaces follow the service because the empty transaction still keeps its separator. The
  // file is this one because the default `loc` argument is evaluated at the call.
  const std::regex head(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} WS01 plugin\.exe  line_writer_test\.cpp:\d+: INFO   requested "SQL" action\n$)");
  EXPECT_TRUE(std::regex_match(lines[0], head)) << lines[0];
  EXPECT_NE(lines[1].find(" plugin.exe tx-9 line_writer_test.cpp:"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(": ERROR   boom\n")) << lines[2];  // empty code leaves one space
}

TEST(LineWriter, TimestampIsUtcWithSixDigitMicroseconds) {
  // Kolkata is five and a half hours ahead of UTC, so a line stamped in local time would carry the
  // wrong hour: 10:15 UTC would read 15:45.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  // The UTC hour read just before and just after formatting brackets the
  // line's hour, so the check holds across an hour boundary.
  auto utcHour = [] {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char hour[8];
    std::snprintf(hour, sizeof hour, " %02d:", tm.tm_hour);
    return std::string(hour);
  };
  const std::string before = utcHour();
  const std::string line = FormatLine("h", "s", "", "/x/f.cpp", 7, Level::Warn, "m");
  const std::string after = utcHour();
  EXPECT_TRUE(line.find(before) != std::string::npos || line.find(after) != std::string::npos) << line;
  EXPECT_TRUE(std::regex_search(line, std::regex(R"(:\d{2}\.\d{6} h s  f\.cpp:7: WARN   m\n$)"))) << line;
  unsetenv("TZ");
  tzset();
}

TEST(LineWriter, LevelThreshold) {
  struct Case {
    std::optional<Level> level;
    // A line passes when the configured level is at least its own: Warn is 30, which admits FATAL
    // (10), ERROR (20) and WARN (30), hence 3. An unset level counts as Info.
    int want;  // lines out of TRACE, DEBUG, INFO, WARN, ERROR, FATAL
  } cases[] = {{Level::Off, 0},  {Level::Fatal, 1}, {Level::Error, 2}, {Level::Warn, 3},
               {Level::Info, 4}, {Level::Debug, 5}, {Level::Trace, 6}, {std::nullopt, 4}};
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    auto l = Make(c.level, &lines);
    l->Trace("", "t");
    l->Debug("", "d");
    l->Info("", "i");
    l->Warn("", "w");
    l->Error("", "E1", "e");
    l->Fatal("", "F1", "f");
    EXPECT_EQ(static_cast<int>(lines.size()), c.want) << (c.level ? LevelName(*c.level) : "none");
  }
}

TEST(LineWriter, LineEndsOnce) {
  std::vector<std::string> lines;
  auto l = Make(Level::Info, &lines);
  l->Info("", "already ended\n");
  l->Info("", "");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("INFO   already ended\n"));
  EXPECT_FALSE(lines[0].ends_with("\n\n"));
  EXPECT_TRUE(lines[1].ends_with("INFO   \n"));
}

TEST(LineWriter, ReadsLevelAndDestinationWords) {
  using support::json::Value;
  EXPECT_EQ(ReadLogLevel(Value("warn")), Level::Warn);
  EXPECT_EQ(ReadLogLevel(Value("WaRn")), Level::Warn);
  EXPECT_EQ(ReadLogLevel(Value("verbose")), Level::Info);
  // The number matches Level::Info's own value, but Info comes from the fallback: only JSON
  // strings are compared with the level words.
  EXPECT_EQ(ReadLogLevel(Value(40)), Level::Info);
  EXPECT_EQ(ReadLogLevel(Value("off")), Level::Off);
  EXPECT_EQ(ReadDestination(Value("stderr")), Destination::Stderr);
  EXPECT_EQ(ReadDestination(Value("console")), Destination::File);
}

TEST(LineWriter, RegistryKeepsFirstLogger) {
  support::SetProgramPath("/opt/agent/plugin.exe");
  ASSERT_NE(Lookup("Discard-Logger"), nullptr);
  WriterConfig c;
  // The registry lasts for the whole process, so no other case may register this name.
  c.Name = "registry-test";
  c.Destination = Destination::Discard;
  auto first = Create(c);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = Create(c);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(Lookup("registry-test"), *first);  // the first one stays registered
  // The message names the default file path even though this logger discards its lines.
  EXPECT_EQ(second.error().message(),
            "LoggerAlreadyInitialized for name :: registry-test and File :: /opt/agent/plugin.exe-registry-test.log");
}

TEST(LineWriter, DefaultFileName) {
  support::SetProgramPath("/opt/agent/plugin.exe");
  WriterConfig c;
  EXPECT_EQ(FileName(c), "/opt/agent/plugin.exe.log");
  // The logger's name is appended after a dash with its space dropped; a configured file name,
  // below, replaces the whole default path.
  c.Name = "my log";
  EXPECT_EQ(FileName(c), "/opt/agent/plugin.exe-mylog.log");
  c.FileName = "/tmp/x.log";
  EXPECT_EQ(FileName(c), "/tmp/x.log");
}

}  // namespace
}  // namespace logging

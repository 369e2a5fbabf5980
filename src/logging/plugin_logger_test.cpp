/*
 * Checks the path from a parsed "Log" member through PluginLogger to the finished line. Most cases
 * use Make, which captures the lines in memory; the last goes through Load and inspects the
 * resulting settings, so it writes no line.
 */
#include "logging/plugin_logger.h"

#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/gotext.h"

namespace logging {
namespace {

struct Capture final : logging::Sink {
  explicit Capture(std::vector<std::string>* out) : out(out) {}
  void Write(std::string_view l) override { out->emplace_back(l); }
  std::vector<std::string>* out;
};

// The registry keeps one logger per name, so each case builds its logger on a
// core logger of its own.
PluginLogger Make(const char* level, std::vector<std::string>* out) {
  // The file destination in this text has no effect, as only the parsed level is copied into the
  // writer's settings below.
  auto cfg = config::Parse(std::string(R"({"Log": {"logLevel": ")") + level +
                           R"(", "destination": "FILE", "filename": "/nonexistent/x.log"}})");
  logging::WriterConfig c;
  c.LogLevel = cfg->Log.LogLevel;
  auto core = std::make_shared<logging::LineWriter>(c, "host");
  core->SetSink(std::make_unique<Capture>(out));
  return PluginLogger(core);
}

TEST(PluginLogger, FormsEachOperationsLine) {
  std::vector<std::string> lines;
  PluginLogger f = Make("DEBUG", &lines);
  f.Debugt("tx42", "took {}", "1.5s");
  f.Errorf("x {}", 5);
  f.Error("100% sure");  // no arguments: the text is written as it is
  f.Infot("tx", "hello");
  // Quote turns the newline into a backslash and an n, so the message stays on one line.
  f.Warnf("careful {}", support::Quote("a\nb"));
  ASSERT_EQ(lines.size(), 5u);
  // The location is plugin_logger.cpp, where Emit forwards the call, not this test. DEBUG is
  // padded to six characters and followed by one separator, giving two spaces; ERROR lines get a
  // third from their empty code.
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"( tx42 plugin_logger\.cpp:\d+: DEBUG  took 1\.5s\n$)"))) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("ERROR   x 5\n")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("ERROR   100% sure\n")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with("INFO   hello\n"));
  EXPECT_TRUE(lines[4].ends_with("WARN   careful \"a\\nb\"\n"));
}

TEST(PluginLogger, LevelComesFromTheLogMember) {
  struct Case {
    const char* level;
    // An unknown word reads as Info, which drops only the Debugf line and leaves 3.
    std::size_t want;  // of Debugf, Infof, Warn, Errorf
  } cases[] = {{"DEBUG", 4}, {"info", 3}, {"OFF", 0}, {"nonsense", 3}};
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    PluginLogger f = Make(c.level, &lines);
    f.Debugf("d");
    f.Infof("i");
    f.Warn("w");
    f.Errorf("e");
    EXPECT_EQ(lines.size(), c.want) << c.level;
  }
}

TEST(PluginLogger, LoadWritesToStandardErrorWhateverTheDestination) {
  auto cfg = config::Parse(R"({"Log": {"logLevel": "WARN", "destination": "FILE", "filename": "/tmp/tw-never.log"}})");
  ASSERT_TRUE(cfg);
  auto f = Load(cfg->Log);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ((*f)->core().config().Destination, Destination::Stderr);
  EXPECT_TRUE((*f)->Enabled(Level::Warn));
  EXPECT_FALSE((*f)->Enabled(Level::Info));
  // A nonzero result means the configured file does not exist, so Load did not create it.
  EXPECT_NE(access("/tmp/tw-never.log", F_OK), 0);
}

}  // namespace
}  // namespace logging

/*
 * Runs a table of argument lists through SetupOsArgs and checks the three resulting paths.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace app {
namespace {

// Every case uses a fresh object, so no path carries over. The cases cover no arguments, an empty
// configuration position, extra arguments past index 2, and an empty program path, which leaves
// the directory empty.
TEST(CommandLine, TakesPositionsOnlyWhenPresentAndNotEmpty) {
  struct Case {
    std::vector<std::string> args;
    std::string config, log, exe;
  } cases[] = {
      {{}, "default.json", "", ""},
      {{"/opt/p/plugin.exe"}, "default.json", "", "/opt/p"},
      {{"plugin", ""}, "default.json", "", "."},
      {{"plugin", "cfg.json"}, "cfg.json", "", "."},
      {{"plugin", "cfg.json", "run.log", "\\\\.\\pipe\\x", "extra"}, "cfg.json", "run.log", "."},
      {{"", "c.json", "l.log"}, "c.json", "l.log", ""},
  };
  for (const auto& c : cases) {
    CommandLine s;
    s.SetupOsArgs("default.json", "", c.args, 1, 2);
    EXPECT_EQ(s.GetConfigPath(), c.config);
    EXPECT_EQ(s.GetLogFilePath(), c.log);
    EXPECT_EQ(s.GetExecutablePath(), c.exe);
  }
}

}  // namespace
}  // namespace app

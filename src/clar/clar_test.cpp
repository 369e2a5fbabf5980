/*
 * Feeds argument lists of different lengths to SetupOsArgs and checks the three resulting paths.
 */
#include "clar/clar.h"

#include <gtest/gtest.h>

namespace clar {
namespace {

TEST(ServiceInit, TakesPositionsOnlyWhenPresentAndNotEmpty) {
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
    // A new object for each case, so no path left by an earlier one can hide a missing assignment.
    serviceInit s;
    s.SetupOsArgs("default.json", "", c.args, 1, 2);
    EXPECT_EQ(s.GetConfigPath(), c.config);
    EXPECT_EQ(s.GetLogFilePath(), c.log);
    // The directory part of the first argument: "/opt/p/plugin.exe" gives "/opt/p", a bare
    // "plugin" gives ".", and an empty one stays empty.
    EXPECT_EQ(s.GetExecutablePath(), c.exe);
  }
}

}  // namespace
}  // namespace clar

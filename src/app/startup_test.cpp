#include "app/startup.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(Loader, DecipherPipeName) {
  const std::string def = "\\\\.\\pipe\\decipher-service-channel";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"plugin"}, def},
      {{"plugin", "c.json", "l.log"}, def},
      {{"plugin", "c.json", "l.log", "agent-pipe"}, def},  // not a pipe path: ignored
      {{"plugin", "c.json", "l.log", "\\\\.\\pipe\\"}, "\\\\.\\pipe\\"},
      {{"plugin", "c.json", "l.log", "\\\\.\\pipe\\agent", "extra"}, "\\\\.\\pipe\\agent"},
      {{"plugin", "c.json", "l.log", "\\\\.\\PIPE\\agent"}, def},
  };
  for (const auto& c : cases) EXPECT_EQ(DecipherPipeName(c.args), c.want);
}

}  // namespace
}  // namespace app

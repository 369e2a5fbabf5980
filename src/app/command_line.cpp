/*
 * Works out the configuration path, log path and program directory from the argument list.
 */
#include "app/command_line.h"

#include "support/path.h"

namespace app {

void CommandLine::SetupOsArgs(std::string_view defaultConfigPath, std::string_view defaultLogPath,
                              const std::vector<std::string>& args, int cfgIndex, int lgIndex) {
  configFilePath = defaultConfigPath;
  logFilePath = defaultLogPath;
  configIndex = cfgIndex;
  logIndex = lgIndex;
  // Yields null for a negative index, one past the end or an empty argument, so the defaults set
  // above survive. With two arguments, index 2 gives null and the log path keeps its default.
  auto at = [&](int i) -> const std::string* {
    if (i < 0 || static_cast<std::size_t>(i) >= args.size() || args[static_cast<std::size_t>(i)].empty())
      return nullptr;
    return &args[static_cast<std::size_t>(i)];
  };
  if (const auto* p = at(configIndex)) configFilePath = *p;
  if (const auto* p = at(logIndex)) logFilePath = *p;
  if (!args.empty() && !args.front().empty()) executablePath = support::DirPath(args.front());
}

}  // namespace app

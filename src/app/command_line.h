#pragma once
// Where the command line keeps the configuration and log file paths.

#include <string>
#include <string_view>
#include <vector>

namespace app {

// The positions of the plugin's arguments: 1 the configuration file, 2 the
// log file (recorded only). A position that is missing or empty keeps its
// default.
class CommandLine {
 public:
  void SetupOsArgs(std::string_view defaultConfigPath, std::string_view defaultLogPath,
                   const std::vector<std::string>& args, int configIndex, int logIndex);
  const std::string& GetConfigPath() const { return configFilePath; }
  const std::string& GetLogFilePath() const { return logFilePath; }
  // The directory part of the program path.
  const std::string& GetExecutablePath() const { return executablePath; }

 private:
  std::string configFilePath;
  int configIndex = 0;
  std::string logFilePath;
  int logIndex = 0;
  std::string executablePath;
};

}  // namespace app

/*
 * Keeps three texts derived from the command line, the configuration path, the log path and the
 * executable's directory, behind an interface of read-only getters. SetupOsArgs has to run first:
 * until then the getters of a new object return empty strings. They return references into the
 * object, so a held reference is tied to its lifetime.
 */
#pragma once
// Where the command line keeps the configuration and log file paths.

#include <string>
#include <string_view>
#include <vector>

namespace clar {

class ServiceInit {
 public:
  virtual ~ServiceInit() = default;
  // The indexes are positions in args, counted with the program name at 0.
  virtual void SetupOsArgs(std::string_view defaultConfigPath, std::string_view defaultLogPath,
                           const std::vector<std::string>& args, int configIndex, int logIndex) = 0;
  virtual const std::string& GetConfigPath() const = 0;
  virtual const std::string& GetLogFilePath() const = 0;
  virtual const std::string& GetExecutablePath() const = 0;
};

class serviceInit final : public ServiceInit {
 public:
  void SetupOsArgs(std::string_view defaultConfigPath, std::string_view defaultLogPath,
                   const std::vector<std::string>& args, int configIndex, int logIndex) override;
  const std::string& GetConfigPath() const override { return configFilePath; }
  const std::string& GetLogFilePath() const override { return logFilePath; }
  const std::string& GetExecutablePath() const override { return executablePath; }

 private:
  std::string configFilePath;
  int configIndex = 0;
  std::string logFilePath;
  int logIndex = 0;
  std::string executablePath;
};

// The process-wide instance, created on first use.
ServiceInit& Instance();

}  // namespace clar

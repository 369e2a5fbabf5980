#pragma once
// Start-up: the process-wide App record and the sequence that fills it.

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "logging/logger.h"
#include "support/error.h"

namespace app {

// Complete before the listener starts; read-only afterwards. Everything that
// lives for the process hangs off this record (see composition.h for the
// collaborators built from it).
struct App {
  config::Configuration Config;
  std::unique_ptr<logging::Logger> Logger;
  std::string AgentCoreDecipherPipe;
};

// Loads the configuration, makes sure the services file exists, creates the
// logger, prunes old query log files and settles the decipher pipe name.
support::Result<App> LoadApplicationServices(const std::string& configPath, const std::vector<std::string>& args);

// The decipher pipe: the third argument after the program's name (args[3])
// when it is a pipe path, else the agent's default pipe.
std::string DecipherPipeName(const std::vector<std::string>& args);

// The work of a normal start: one request served.
support::Error DefaultAction(const std::vector<std::string>& args);

}  // namespace app

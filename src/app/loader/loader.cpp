/*
 * Loads the application's services into file-level state and runs the listener once over standard
 * input and output. DefaultAction picks the configuration path, calls LoadApplicationServices,
 * then lets the server process. GetApp exposes the shared record, which is filled in only as
 * loading proceeds.
 */
#include "app/loader/loader.h"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "clar/clar.h"
#include "database/dblog/dblog.h"
#include "dbconf/store.h"
#include "listener/listener.h"
#include "plugin/protocol/fdstream.h"
#include "logger/facade.h"
#include "support/gotext.h"

namespace loader {
namespace {

App g_app;
// Owns the logger that g_app.Logger points to, so replacing it invalidates that pointer.
std::unique_ptr<logger::Facade> g_logger;

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// A write may take only part of the text, so the rest is retried. Zero or an error ends the loop
// without a report.
void Out(std::string_view s) {
  while (!s.empty()) {
    const auto n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

const App& GetApp() { return g_app; }

// The pipe name is the fourth argument, and counts only with the pipe prefix; otherwise the
// default channel name is used.
std::string agentCoreDecipherPipe(const std::vector<std::string>& args) {
  if (args.size() >= 4 && args[3].starts_with(kPipePrefix)) return args[3];
  return std::string(kPipePrefix) + "decipher-service-channel";
}

support::Error LoadApplicationServices(const std::string& configPath, const std::vector<std::string>& args) {
  // Clears the old pointers first, so a load that fails early leaves no logger pointer from a
  // previous one.
  g_app = App{};
  if (auto err = config::Load(configPath)) return err;
  const config::Configuration& cfg = config::Get();
  g_app.Config = &cfg;

  if (auto err = dbconf::ConfigFile(cfg.ServiceConfigFile.Path).InitConfigFile()) return err;

  auto log = logger::Load(cfg);
  if (!log) return log.error();
  g_logger = std::move(*log);
  g_app.Logger = g_logger.get();

  const auto& d = cfg.DBLog;
  auto queryLog = database::dblog::New(d.DefaultRecordsCount, d.KeepLogFiles, d.MaxFileSizeKB, d.LogsDirPath,
                                       *g_app.Logger);
  // Needs the logger set just above. A failed clean-up is a warning and loading goes on.
  if (auto err = queryLog.Clean()) g_app.Logger->Warnf("failed to clean obsolete log files: {}", err.message());

  g_app.AgentCoreDecipherPipe = agentCoreDecipherPipe(args);
  return {};
}

support::Error DefaultAction(const std::vector<std::string>& args) {
  auto& positions = clar::Instance();
  positions.SetupOsArgs("tarnwell_agent_plugin_cfg.json", "", args, 1, 2);
  if (auto err = LoadApplicationServices(positions.GetConfigPath(), args)) {
    Out(fmt::format("Error while load configuration: {}", err.message()));
    return err;
  }
  const auto start = std::chrono::steady_clock::now();
  {
    // Handlers register their routes here once they exist; until then every
    // path is answered as unknown.
    listener::Server server({}, g_app.Config->RequestTimeout.Duration,
                            std::make_shared<protocol::FdReader>(STDIN_FILENO, "/dev/stdin"),
                            std::make_shared<protocol::FdWriter>(STDOUT_FILENO, "/dev/stdout"), *g_app.Logger);
    server.Process();
  }
  g_app.Logger->Debugf("Server process took {}",
                       support::DurationString(std::chrono::steady_clock::now() - start));
  return {};
}

}  // namespace loader

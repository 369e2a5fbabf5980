#include "app/startup.h"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "app/command_line.h"
#include "app/composition.h"
#include "handlers/routes.h"
#include "listener/listener.h"
#include "logging/plugin_logger.h"
#include "protocol/fdstream.h"
#include "querylog/query_log.h"
#include "services/store.h"
#include "support/gotext.h"
#include "support/process.h"

namespace app {
namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

}  // namespace

std::string DecipherPipeName(const std::vector<std::string>& args) {
  if (args.size() >= 4 && args[3].starts_with(kPipePrefix)) return args[3];
  return std::string(kPipePrefix) + "decipher-service-channel";
}

support::Result<App> LoadApplicationServices(const std::string& configPath, const std::vector<std::string>& args) {
  App app;
  auto cfg = config::Load(configPath);
  if (!cfg) return support::Fail(cfg.error());
  app.Config = std::move(*cfg);

  if (auto err = services::FileStore(app.Config.ServiceConfigFile.Path).InitConfigFile()) return support::Fail(err);

  auto log = logging::Load(app.Config.Log);
  if (!log) return support::Fail(log.error());
  app.Logger = std::move(*log);

  if (auto err = QueryLogOf(app).Clean()) app.Logger->Warnf("failed to clean obsolete log files: {}", err.message());

  app.AgentCoreDecipherPipe = DecipherPipeName(args);
  return app;
}

support::Error DefaultAction(const std::vector<std::string>& args) {
  CommandLine positions;
  positions.SetupOsArgs("tarnwell_agent_plugin_cfg.json", "", args, 1, 2);
  auto app = LoadApplicationServices(positions.GetConfigPath(), args);
  if (!app) {
    support::Out(fmt::format("Error while load configuration: {}", app.error().message()));
    return app.error();
  }
  const auto start = std::chrono::steady_clock::now();
  {
    // Declared before the server so that it is destroyed after it, and the routes' collaborators
    // last as long as the server. The closing brace ends both, so the time logged below includes
    // their teardown.
    Composition parts(*app);
    // Standard input and output may come non-blocking: the request and the
    // answer wait for them as long as the listener waits for the request.
    const auto wait = listener::RequestWait(app->Config.RequestTimeout.Duration);
    listener::Server server(handlers::Routes(app->Config.PluginPath, parts.Collaborators()),
                            app->Config.RequestTimeout.Duration,
                            std::make_shared<protocol::FdReader>(STDIN_FILENO, "/dev/stdin", wait),
                            std::make_shared<protocol::FdWriter>(STDOUT_FILENO, "/dev/stdout", wait), *app->Logger);
    server.Process();
  }
  app->Logger->Debugf("Server process took {}", support::DurationString(std::chrono::steady_clock::now() - start));
  return {};
}

}  // namespace app

#include "app/composition.h"

#include <chrono>

namespace app {

querylog::FileQueryLog QueryLogOf(const App& app) {
  const auto& d = app.Config.DBLog;
  return querylog::FileQueryLog(d.DefaultRecordsCount, d.KeepLogFiles, d.MaxFileSizeKB, d.LogsDirPath, *app.Logger);
}

Composition::Composition(const App& app)
    : app_(app),
      deadline_(app.Config.ActionTimeout.Duration),
      queryLog_(QueryLogOf(app)),
      store_(app.Config.ServiceConfigFile.Path),
      // The agent keeps the decrypted key for the broker path: persist "true".
      decipherPipe_(app.AgentCoreDecipherPipe, app.Config.NamedPipes.BrokerPath, app.Config.NamedPipes.UserAgent,
                    true, std::chrono::seconds(app.Config.NamedPipes.TTLSeconds), *app.Logger,
                    namedpipes::GetPipeClient(), &deadline_),
      rsa_(decipherPipe_),
      parser_(aes_, rsa_),
      driver_(database::TlsPolicy{app.Config.DBTLS.Verify, app.Config.DBTLS.CAFile}, &deadline_,
              app.Config.MaxResultSizeMB),
      pipe_(app.Config.GRPCSettings.MaxChunkSizeKB),
      reporting_(app.Config.GRPCSettings.ServerURL,
                 reporting::TLS{app.Config.TLS.Srv, app.Config.TLS.SkipVerify, {}}, *app.Logger,
                 reporting::GrpcConnection::Lifetime::kProcess, &deadline_) {}

handlers::Collaborators Composition::Collaborators() {
  return {app_.Config, *app_.Logger, queryLog_, store_, parser_, driver_, pipe_, reporting_, deadline_};
}

}  // namespace app

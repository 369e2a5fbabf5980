#pragma once
// The one composition root: every collaborator the handlers need, built once
// per process from the loaded App and owned here. Building dials nothing and
// starts no thread; the process is started once per request.

#include "agent/decipher_client.h"
#include "app/startup.h"
#include "database/database.h"
#include "encryption/aes_cfb.h"
#include "encryption/agent_rsa.h"
#include "handlers/collaborators.h"
#include "pipeline/pipe.h"
#include "querylog/query_log.h"
#include "reporting/connection.h"
#include "services/parser.h"
#include "services/store.h"

namespace app {

// The query log as the configuration's "dbLog" member describes it.
querylog::FileQueryLog QueryLogOf(const App& app);

class Composition {
 public:
  explicit Composition(const App& app);
  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;

  handlers::Collaborators Collaborators();

 private:
  const App& app_;
  // The operator's bound on the action (actionTimeout), started by the
  // handler once the request is read; the collaborators below end their
  // waits at it.
  support::ActionDeadline deadline_;
  querylog::FileQueryLog queryLog_;
  services::FileStore store_;
  agent::PipeDecipherClient decipherPipe_;
  encryption::AesCfbDecipher aes_;
  encryption::AgentRsaDecipher rsa_;
  services::ConfigParser parser_;
  database::SqlDriver driver_;
  pipeline::Pipe pipe_;
  reporting::GrpcConnection reporting_;
};

}  // namespace app

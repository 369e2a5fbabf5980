#pragma once
// What the handlers work with. Built once per process by the application's
// composition root and shared by every handler; handlers hold references.

#include "config/config.h"
#include "database/database.h"
#include "logging/logger.h"
#include "pipeline/pipe.h"
#include "querylog/query_log.h"
#include "reporting/connection.h"
#include "services/parser.h"
#include "services/store.h"
#include "support/action_deadline.h"

namespace handlers {

struct Collaborators {
  const config::Configuration& config;
  logging::Logger& log;
  querylog::QueryLog& queryLog;
  services::Store& store;
  services::Parser& parser;
  database::Driver& driver;
  // A shared handle: copies use the same queues and cancellation.
  pipeline::Pipe pipe;
  reporting::Connection& reporting;
  // The operator's bound on the action: started once the request is read.
  support::ActionDeadline& deadline;
};

}  // namespace handlers

#pragma once
// The SQL action: run one statement against a stored service's database,
// stream its result to the reporting service and record it in the query log.

#include "handlers/collaborators.h"
#include "protocol/model.h"
#include "support/error.h"

namespace handlers {

class SQLHandler {
 public:
  explicit SQLHandler(const Collaborators& with) : with_(with) {}
  // Always an answer: 400 bad payload, 500 reporting service unreachable,
  // otherwise 200 whatever the query's outcome (that goes to the service).
  support::Result<protocol::Response> HandleSQL(protocol::Request& req);

 private:
  Collaborators with_;
};

}  // namespace handlers

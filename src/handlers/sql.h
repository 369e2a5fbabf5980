#pragma once
// The SQL action: run one statement against a stored service's database,
// stream its result to the reporting service and record it in the query log.

#include <chrono>
#include <string>

#include "handlers/collaborators.h"
#include "handlers/payload.h"
#include "protocol/model.h"
#include "reporting/result_stream.h"
#include "support/error.h"

namespace handlers {

class SQLHandler {
 public:
  explicit SQLHandler(const Collaborators& with) : with_(with) {}
  // Always an answer: 400 bad payload, 500 reporting service unreachable,
  // otherwise 200 whatever the query's outcome (that goes to the service).
  protocol::Response HandleSQL(protocol::Request& req);

 private:
  support::Error Run(const SQLPayload& p, const std::string& trace, const std::string& tx,
                     reporting::ResultStream& stream, std::chrono::steady_clock::time_point handlerStart);

  Collaborators with_;
};

}  // namespace handlers

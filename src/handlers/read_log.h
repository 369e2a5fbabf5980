#pragma once
// The query log action: stream the newest query log records to the
// reporting service.

#include "handlers/collaborators.h"
#include "protocol/model.h"
#include "support/error.h"

namespace handlers {

class ReadLogHandler {
 public:
  explicit ReadLogHandler(const Collaborators& with) : with_(with) {}
  protocol::Response HandleReadLog(protocol::Request& req);

 private:
  Collaborators with_;
};

}  // namespace handlers

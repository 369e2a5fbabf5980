#pragma once
// The connection tests: new settings carried in the payload, or a stored
// service. Both decrypt and check the settings, open the database, close it
// again and report the outcome; nothing is stored and no query runs.

#include "handlers/collaborators.h"
#include "protocol/model.h"
#include "support/error.h"

namespace handlers {

class TestConnectionHandler {
 public:
  explicit TestConnectionHandler(const Collaborators& with) : with_(with) {}
  protocol::Response HandleTestNewConnection(protocol::Request& req);
  protocol::Response HandleTestExistingConnection(protocol::Request& req);

 private:
  Collaborators with_;
};

}  // namespace handlers

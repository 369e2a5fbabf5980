#pragma once
// The stored services: add, update and remove an encrypted entry exactly as
// received, or hand every stored service back with its settings decrypted.

#include "handlers/collaborators.h"
#include "protocol/model.h"
#include "support/error.h"

namespace handlers {

class ServiceHandler {
 public:
  explicit ServiceHandler(const Collaborators& with) : with_(with) {}
  protocol::Response HandleAddService(protocol::Request& req);
  protocol::Response HandleReadServices(protocol::Request& req);
  protocol::Response HandleUpdateService(protocol::Request& req);
  protocol::Response HandleRemoveService(protocol::Request& req);

 private:
  Collaborators with_;
};

}  // namespace handlers

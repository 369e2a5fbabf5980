#pragma once
// Opening the connection to the reporting service.

#include <memory>
#include <string>

#include "reporting/client.h"
#include "logging/logger.h"
#include "support/action_deadline.h"
#include "support/error.h"

namespace reporting {

// How the server's certificate is checked.
struct TLS {
  // Expected server name ("srv"); empty means the host part of the target.
  std::string serverName;
  // No certificate or name check at all ("skipVerify").
  bool skipVerify = false;
  // Trusted roots as PEM, replacing the system roots (the machine's CA
  // bundle). Only tests set it.
  std::string rootsPEM;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual support::Result<std::unique_ptr<Client>> Open() = 0;
};

// Stores its settings only: nothing is built or dialled before Open, since
// the process is started once per request.
class GrpcConnection final : public Connection {
 public:
  // Whether an opened connection outlives this object.
  enum class Lifetime {
    // Closed once its clients are gone.
    kClients,
    // Never closed: it ends with the process, which exits right after this
    // object is gone (the plugin's). Closing it would shut the gRPC runtime
    // down first, joining its threads, only to delay the exit.
    kProcess,
  };

  // `deadline`: the operator's bound on the action; it ends the dial, and
  // every call of the clients opened here with its grace (null: none).
  GrpcConnection(std::string serverURL, TLS tls, logging::Logger& log, Lifetime lifetime = Lifetime::kClients,
                 const support::ActionDeadline* deadline = nullptr)
      : serverURL_(std::move(serverURL)), tls_(std::move(tls)), log_(&log), lifetime_(lifetime), deadline_(deadline) {}
  // The gRPC runtime's own diagnostics stop reaching this object's logger.
  ~GrpcConnection() override;

  // Dials with a 5-second deadline and waits until the connection is ready.
  support::Result<std::unique_ptr<Client>> Open() override;

 private:
  std::string serverURL_;
  TLS tls_;
  logging::Logger* log_;
  Lifetime lifetime_;
  const support::ActionDeadline* deadline_;
};

}  // namespace reporting

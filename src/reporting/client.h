#pragma once
// The link to the reporting service, as plain calls from the handler's
// thread. A handler opens a connection (connection.h), builds a call context
// naming its session (call_context.h) and makes its calls:
// - an outcome report or the service list: one call that returns once the
//   service has confirmed it, or with why it failed;
// - the SQL and ReadLog streams: a ResultStream the handler drives
//   (result_stream.h).
// Threads: none of the client's own but each stream's completion-queue
// poller (stream_internal.h), which lives as long as its stream.

#include <map>
#include <memory>
#include <string>

#include "logging/logger.h"
#include "pipeline/pipe.h"
#include "reporting/call_context.h"
#include "reporting/result_stream.h"
#include "support/error.h"
#include "tarnwell.grpc.pb.h"
#include "tarnwell.pb.h"

namespace reporting {

using Services = std::map<std::string, std::string>;

// The methods that take one outcome report as their whole request.
enum class OutcomeMethod { kTestConnection, kAddService, kUpdateService, kRemoveService };

class Client {
 public:
  virtual ~Client() = default;
  // One outcome report; none on confirmation, else "failed to send msg: ...".
  virtual support::Error Report(const Context& ctx, OutcomeMethod method, const tarnwell::Error& outcome) = 0;
  // The decrypted service list: none on confirmation, else "failed to send
  // msg: ...". The copies made to send it are wiped afterwards.
  virtual support::Error SendServices(const Context& ctx, const Services& services) = 0;
  // An error report in place of the service list: "failed to send error: ..." when it fails.
  virtual support::Error SendServicesError(const Context& ctx, tarnwell::Error error) = 0;
  // The streams, started at once: the pipe's chunks go to them.
  // `transaction` goes with every log line the SQL stream writes.
  virtual std::unique_ptr<ResultStream> SQL(const Context& ctx, pipeline::Pipe pipe, std::string transaction) = 0;
  virtual std::unique_ptr<ResultStream> ReadLog(const Context& ctx, pipeline::Pipe pipe) = 0;
};

// The implementation over a generated stub and the open channel. The logger
// must outlive the streams made here, and the deadline (the operator's
// bound on the action, which ends every call with its grace; null: none)
// the client.
class GrpcClient final : public Client {
 public:
  GrpcClient(std::shared_ptr<grpc::ChannelInterface> channel, logging::Logger& log,
             const support::ActionDeadline* deadline = nullptr);

  support::Error Report(const Context& ctx, OutcomeMethod method, const tarnwell::Error& outcome) override;
  support::Error SendServices(const Context& ctx, const Services& services) override;
  support::Error SendServicesError(const Context& ctx, tarnwell::Error error) override;
  std::unique_ptr<ResultStream> SQL(const Context& ctx, pipeline::Pipe pipe, std::string transaction) override;
  std::unique_ptr<ResultStream> ReadLog(const Context& ctx, pipeline::Pipe pipe) override;

 private:
  std::unique_ptr<tarnwell::Tarnwell::Stub> stub_;
  std::shared_ptr<grpc::ChannelInterface> channel_;
  logging::Logger* log_;
  const support::ActionDeadline* deadline_;
};

}  // namespace reporting

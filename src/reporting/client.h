#pragma once
// The link to the reporting service. A handler opens a connection, builds a
// call context naming its session and calls one operation of Client. The
// operation starts a task that performs the remote call and returns at once
// with the task's queues: the handler sends what it produces into them and,
// as its last step, takes the task's one result.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "pipeline/pipe.h"
#include "support/chan.h"
#include "support/error.h"
#include "tarnwell.grpc.pb.h"
#include "tarnwell.pb.h"

namespace reporting {

// Outgoing call metadata, in order. Keys are lower case (HTTP/2 requires it
// and gRPC C++ refuses anything else).
struct Context {
  std::vector<std::pair<std::string, std::string>> metadata;
};

// A context carrying "sessionid" (the whole id) and "x-request-forwarded-ip"
// (the part before the first "_", or the whole id when it has none).
Context SessionCtx(std::string_view sessionID);
// `ctx` with the entries of `headers` added; keys are lower-cased.
Context HeadersCtx(Context ctx, const std::map<std::string, std::string>& headers);

// The result queue: the task sends exactly one value (null on success).
using ResultChan = std::shared_ptr<support::Chan<support::Error>>;

// Waits for the task's one result.
support::Error Wait(const ResultChan& result);

// A gRPC status as text, in the form the reporting side knows:
// "rpc error: code = Unavailable desc = connection refused".
std::string StatusText(const grpc::Status& s);

using Services = std::map<std::string, std::string>;

struct SQLQueues {
  support::Sender<tarnwell::Data::Metadata> metadata;
  support::Sender<tarnwell::Error> errors;
  ResultChan result;
};

// ReadLog and the four unary outcome reports.
struct ErrorQueues {
  support::Sender<tarnwell::Error> errors;
  ResultChan result;
};

struct ServicesQueues {
  support::Sender<Services> services;
  support::Sender<tarnwell::Error> errors;
  ResultChan result;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual ErrorQueues AddService(const Context& ctx) = 0;
  virtual ErrorQueues ReadLog(const Context& ctx, pipeline::Pipe pipe) = 0;
  virtual ServicesQueues ReadServices(const Context& ctx) = 0;
  virtual ErrorQueues RemoveService(const Context& ctx) = 0;
  // `transaction` goes with every log line the task writes.
  virtual SQLQueues SQL(const Context& ctx, pipeline::Pipe pipe, std::string transaction) = 0;
  virtual ErrorQueues TestConnection(const Context& ctx) = 0;
  virtual ErrorQueues UpdateService(const Context& ctx) = 0;
};

// The implementation over a generated stub.
class GrpcClient final : public Client {
 public:
  // Over an open channel; stream starts then check that it is usable.
  GrpcClient(std::shared_ptr<grpc::ChannelInterface> channel, logging::Logger& log);
  // Over any stub (a test double, say); stream starts are not checked.
  GrpcClient(std::shared_ptr<tarnwell::Tarnwell::StubInterface> conn, logging::Logger& log)
      : conn_(std::move(conn)), log_(&log) {}

  ErrorQueues AddService(const Context& ctx) override;
  ErrorQueues ReadLog(const Context& ctx, pipeline::Pipe pipe) override;
  ServicesQueues ReadServices(const Context& ctx) override;
  ErrorQueues RemoveService(const Context& ctx) override;
  SQLQueues SQL(const Context& ctx, pipeline::Pipe pipe, std::string transaction) override;
  ErrorQueues TestConnection(const Context& ctx) override;
  ErrorQueues UpdateService(const Context& ctx) override;

 private:
  // Shared with the detached tasks, which may outlive this object.
  std::shared_ptr<tarnwell::Tarnwell::StubInterface> conn_;
  std::shared_ptr<grpc::ChannelInterface> channel_;
  logging::Logger* log_;
};

}  // namespace reporting

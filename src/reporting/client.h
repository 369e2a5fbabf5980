#pragma once
// The link to the reporting service. A handler opens a connection, builds a
// call context naming its session and calls one operation of Client. The
// operation starts a task that performs the remote call and returns at once
// with the task's queues: the handler sends what it produces into them and,
// as its last step, takes the task's one result.
//
// Threads, per operation call:
// - SQL and ReadLog: the task thread, detached, runs the stream loop. It owns
//   the stream (and through it the stream's poller thread, below), a copy of
//   the pipe handle, the call context and a shared owner of the channel; the
//   inbox and the result queue it shares with the handler's
//   queues. It takes, in one receive, the handler's metadata and error report
//   and the pipe's chunks: the pipe hands each chunk over on the producer's
//   thread (the driver's, or the query log reader's) and the end of chunks on
//   the thread that closes the input. It ends after it has delivered its one
//   result; an early end cancels the pipe first, and raising the inbox's end
//   releases every send still waiting for it.
// - The stream's poller thread waits on the stream's completion queue from
//   its start until the stream is destroyed at the end of the task's loop;
//   the task joins it.
// - The four outcome reports and ReadServices: the task thread alone, which
//   takes one value, makes one blocking call and delivers the result.
// Nothing waits for a task at exit: the process may end while one still
// waits on its result hand-off.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "reporting/call_context.h"
#include "pipeline/pipe.h"
#include "support/chan.h"
#include "support/error.h"
#include "tarnwell.grpc.pb.h"
#include "tarnwell.pb.h"

namespace reporting {

// The result queue: the task sends exactly one value (null on success).
using ResultChan = std::shared_ptr<support::Chan<support::Error>>;

// Waits for the task's one result.
support::Error Wait(const ResultChan& result);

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
//
// The logger is held by reference and written by the SQL task, which is
// detached: it must outlive every task. In the plugin it is the process-wide
// logger, which lives until the process ends. A caller with a shorter-lived
// logger (a test) must take each SQL result before the logger goes: a task
// writes nothing after it delivers its result.
class GrpcClient final : public Client {
 public:
  // Over an open channel; stream starts check first that it is usable.
  GrpcClient(std::shared_ptr<grpc::ChannelInterface> channel, logging::Logger& log);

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

#pragma once
// The SQL and ReadLog streams to the reporting service, driven by the
// handler: the result's metadata (SQL), chunks of values or records from the
// pipe, an error report in place of the rest, and at the end the
// half-close and the service's confirmation.
//
// The call starts when the stream is made and completes while the handler
// goes on (reading the service, connecting the database); the first send
// waits for it. The pipe hands each chunk over on the producer's thread (the
// driver's, or the query log reader's), as a plain call: a chunk that
// cannot be sent ends the stream, cancels the pipe and so stops the
// producer. A chunk's write completes while the producer readies the next
// one (one write in flight); its failure ends the stream at the next chunk,
// error report or end. Whatever ends the stream early cancels the pipe
// first. A chunk may come from the producer's thread while the handler
// reports an error: one call goes to the wire at a time.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "logging/logger.h"
#include "pipeline/pipe.h"
#include "reporting/call_context.h"
#include "support/error.h"
#include "tarnwell.pb.h"

namespace grpc {
class ChannelInterface;
}

namespace reporting {

namespace detail {
class Stream;
}

class ResultStream {
 public:
  enum class Kind { kSQL, kReadLog };

  // Starts the call. `log`: where the SQL stream writes its lines, under
  // `transaction`; the ReadLog stream writes none (nullptr). `deadline`:
  // the operator's bound on the action, which ends the call with its grace
  // (null: none).
  ResultStream(Kind kind, const std::shared_ptr<grpc::ChannelInterface>& channel, const Context& ctx,
               pipeline::Pipe pipe, logging::Logger* log, std::string transaction,
               const support::ActionDeadline* deadline = nullptr);
  ~ResultStream();
  ResultStream(const ResultStream&) = delete;
  ResultStream& operator=(const ResultStream&) = delete;

  // The result's column metadata: the SQL stream's first message. False
  // when the stream has ended (Finish says why).
  bool SendMetadata(tarnwell::Data::Metadata md);

  // An error report in place of the rest of the stream: the pipe is
  // cancelled, the report sent, the stream half-closed and confirmed. Once
  // the stream has ended nothing is sent; its result stands.
  void SendError(tarnwell::Error e);

  // The end: the pipe's input is closed (its last chunk goes out), the
  // stream half-closed and the service's confirmation awaited. The
  // stream's one result: none, or why it failed ("failed to start stream:
  // ...", "failed to send metadata: ...", "failed to send chunk: ...",
  // "failed to send log records: ...", "failed to send error: ...",
  // "failed to receive confirmation: ...").
  support::Error Finish();

 private:
  struct Shared;

  bool SendChunk(pipeline::Chunk c);
  // Waits for the last chunk's write; false (the stream ended) when it
  // failed.
  bool ChunkWritten();
  void ChunkFailed(const support::Error& e);
  // Waits for the call's start once; false when the stream has ended.
  bool Started();
  void Confirm();
  void End(support::Error result);
  template <class... A>
  void Debug(fmt::format_string<A...> f, A&&... a);
  template <class... A>
  void Failure(fmt::format_string<A...> f, A&&... a);

  const Kind kind_;
  std::unique_ptr<detail::Stream> stream_;
  pipeline::Pipe pipe_;
  logging::Logger* log_;
  std::string transaction_;
  std::shared_ptr<Shared> shared_;  // what the pipe's delivery reaches
  std::mutex mu_;                   // one call on the wire at a time
  support::Error startFailure_;
  bool started_ = false;
  bool ended_ = false;
  support::Error result_;
};

}  // namespace reporting

#include "reporting/result_stream.h"

#include <utility>

#include <grpcpp/grpcpp.h>

#include "reporting/frame.h"
#include "reporting/stream_internal.h"
#include "support/gotext.h"

namespace reporting {
namespace {

using support::Error;
using Clock = std::chrono::steady_clock;

std::string Since(Clock::time_point t) { return support::DurationString(Clock::now() - t); }

// The chunk's size as the SQL stream logs it: the number of byte strings
// times the length of the first one (rows rarely have equal widths; the
// figure is kept as the reporting side has always seen it).
std::size_t ReportedSize(const pipeline::Chunk& c) { return c.empty() ? 0 : c.size() * c.front().size(); }

}  // namespace

// What the pipe's delivery reaches: the stream while it lives.
struct ResultStream::Shared {
  ResultStream* stream = nullptr;
};

ResultStream::ResultStream(Kind kind, const std::shared_ptr<grpc::ChannelInterface>& channel, const Context& ctx,
                           pipeline::Pipe pipe, logging::Logger* log, std::string transaction,
                           const support::ActionDeadline* deadline)
    : kind_(kind),
      stream_(std::make_unique<detail::Stream>(kind == Kind::kSQL ? "/tarnwell.Tarnwell/SQL"
                                                                  : "/tarnwell.Tarnwell/ReadLog")),
      pipe_(std::move(pipe)),
      log_(kind == Kind::kSQL ? log : nullptr),
      transaction_(std::move(transaction)),
      shared_(std::make_shared<Shared>()) {
  shared_->stream = this;
  pipe_.DeliverTo({support::Sender<pipeline::Chunk>([shared = shared_](pipeline::Chunk c, std::stop_token) {
                     return shared->stream && shared->stream->SendChunk(std::move(c));
                   }),
                   [] {}});
  startFailure_ = stream_->Begin(ctx, channel, deadline);
}

ResultStream::~ResultStream() { shared_->stream = nullptr; }

template <class... A>
void ResultStream::Debug(fmt::format_string<A...> f, A&&... a) {
  if (log_) log_->Debugt(transaction_, f, std::forward<A>(a)...);
}

template <class... A>
void ResultStream::Failure(fmt::format_string<A...> f, A&&... a) {
  if (log_) log_->Errort(transaction_, f, std::forward<A>(a)...);
}

void ResultStream::End(Error result) {
  if (result) pipe_.Cancel();
  ended_ = true;
  result_ = std::move(result);
}

bool ResultStream::Started() {
  if (ended_) return false;
  if (started_) return true;
  started_ = true;
  if (!startFailure_) startFailure_ = stream_->AwaitStart();
  if (startFailure_) End(Error::Format("failed to start stream: {}", startFailure_));
  return !ended_;
}

bool ResultStream::SendMetadata(tarnwell::Data::Metadata md) {
  std::lock_guard lock(mu_);
  if (!Started()) return false;
  const auto t0 = Clock::now();
  tarnwell::Data m;
  *m.mutable_metadata() = std::move(md);
  if (auto e = stream_->Send(detail::Frame::Message(m))) {
    Failure("failed to send metadata: {}", e);
    End(Error::Format("failed to send metadata: {}", e));
    return false;
  }
  Debug("Metadata took {}", Since(t0));
  return true;
}

// A chunk is written while the producer fills the next one: its write is
// awaited when the next chunk, another message or the end comes, and a
// failure then is this chunk's.
bool ResultStream::SendChunk(pipeline::Chunk c) {
  std::lock_guard lock(mu_);
  if (!Started()) return false;
  const auto t0 = Clock::now();
  const std::size_t reported = ReportedSize(c);
  // gRPC holds the chunk from here; it may send it together with the next.
  const Error e = stream_->Issue(detail::Frame::Chunk(std::move(c)), detail::Stream::Flush::kMayHold);
  Debug("chunk size {} and took {}", reported, Since(t0));
  if (e) {
    ChunkFailed(e);
    return false;
  }
  return true;
}

bool ResultStream::ChunkWritten() {
  if (auto e = stream_->AwaitWrite()) {
    ChunkFailed(e);
    return false;
  }
  return true;
}

void ResultStream::ChunkFailed(const Error& e) {
  const char* what = kind_ == Kind::kSQL ? "failed to send chunk" : "failed to send log records";
  Failure("{}: {}", what, e);
  End(Error::Format("{}: {}", what, e));
}

void ResultStream::SendError(tarnwell::Error e) {
  std::lock_guard lock(mu_);
  if (!Started()) return;
  // The producer stops before the report goes: nothing follows it.
  pipe_.Cancel();
  if (!ChunkWritten()) return;
  Error err;
  if (kind_ == Kind::kSQL) {
    tarnwell::Data m;
    *m.mutable_error() = std::move(e);
    err = stream_->Send(detail::Frame::Message(m));
  } else {
    tarnwell::Log m;
    *m.mutable_error() = std::move(e);
    err = stream_->Send(detail::Frame::Message(m));
  }
  if (err) {
    Failure("failed to send err {}", err);
    End(Error::Format("failed to send error: {}", err));
    return;
  }
  Confirm();
}

void ResultStream::Confirm() {
  if (auto e = stream_->CloseAndRecv()) {
    Failure("confirmationErr {}, stream {}", e, stream_->Describe());
    End(Error::Format("failed to receive confirmation: {}", e));
    return;
  }
  End({});
}

Error ResultStream::Finish() {
  pipe_.CloseIn();  // its last chunk comes back here, through SendChunk
  std::lock_guard lock(mu_);
  if (Started() && ChunkWritten()) Confirm();
  return result_;
}

}  // namespace reporting

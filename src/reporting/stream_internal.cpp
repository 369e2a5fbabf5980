#include "reporting/stream_internal.h"

#include <chrono>

#include <fmt/format.h>
#include <grpcpp/impl/codegen/proto_utils.h>  // the Confirm reply

namespace reporting::detail {

support::Error Ready(grpc::ChannelInterface& channel) {
  // True makes an idle channel start connecting; without it the loop could wait forever.
  grpc_connectivity_state s = channel.GetState(true);
  while (s == GRPC_CHANNEL_IDLE || s == GRPC_CHANNEL_CONNECTING) {
    // The second bounds one wait, not the loop.
    channel.WaitForStateChange(s, std::chrono::system_clock::now() + std::chrono::seconds(1));
    s = channel.GetState(true);
  }
  if (s == GRPC_CHANNEL_READY) return {};
  // TRANSIENT_FAILURE lands here too, as Unavailable, without awaiting gRPC's reconnect.
  return support::Error::New(s == GRPC_CHANNEL_SHUTDOWN
                                 ? "rpc error: code = Canceled desc = grpc: the client connection is closing"
                                 : "rpc error: code = Unavailable desc = connection to the server is unavailable");
}

// The poller's thread exists because someone must poll while the caller is
// away; the destructor ends it (Close, then the queue's shutdown).
Stream::Stream(const char* method, Probe probe) : method_(method), probe_(std::move(probe)) {
  poller_ = std::thread([this] { Poll(); });
}

// A call still open is cancelled and its end awaited, the caller's last use
// of the queue; then the poller drains the queue and is joined.
Stream::~Stream() {
  if (finishIssued_ && !Finished()) {
    ctx_.TryCancel();
    Await(&finishTag_);
  }
  Close();
  cq_.Shutdown();
  poller_.join();
}

support::Error Stream::Begin(const Context& c, const std::shared_ptr<grpc::ChannelInterface>& channel,
                             const support::ActionDeadline* deadline) {
  if (auto e = ApplyMetadata(c, ctx_)) return e;
  // The action's bound ends the call, whatever it waits for: a write the
  // service does not take, its confirmation.
  ApplyDeadline(deadline, ctx_);
  deadline_ = deadline;
  channel_ = channel;
  // What a generated stub's PrepareAsync does, with frames for messages:
  // the stub would only take its own message type.
  rpc_.emplace(method_, grpc::internal::RpcMethod::CLIENT_STREAMING, channel);
  w_.reset(grpc::internal::ClientAsyncWriterFactory<Frame>::Create(channel.get(), &cq_, *rpc_, &ctx_, &reply_, false,
                                                                    nullptr));
  w_->StartCall(&startTag_);
  w_->Finish(&status_, &finishTag_);
  finishIssued_ = true;
  return {};
}

support::Error Stream::AwaitStart() {
  if (auto e = Ready(*channel_)) return e;
  if (!Await(&startTag_) || Finished()) return Abandon();
  return {};
}

support::Error Stream::Send(Frame f) {
  if (auto e = Issue(std::move(f), Flush::kNow)) return e;
  return AwaitWrite();
}

support::Error Stream::Issue(Frame f, Flush flush) {
  if (f.Size() > Frame::kMaxSize) {
    return support::Error::Format("message of {} bytes is larger than the most a message may have ({})", f.Size(),
                                  Frame::kMaxSize);
  }
  if (auto e = AwaitWrite()) return e;
  Refresh();
  if (Finished()) return Abandon();
  if (flush == Flush::kMayHold) {
    w_->Write(f, grpc::WriteOptions().set_buffer_hint(), &writeTag_);
  } else {
    w_->Write(f, &writeTag_);
  }
  writing_ = true;
  return {};
}

support::Error Stream::AwaitWrite() {
  if (!writing_) return {};
  writing_ = false;
  if (!Await(&writeTag_) || Finished()) return Abandon();
  return {};
}

support::Error Stream::CloseAndRecv() {
  (void)AwaitWrite();
  if (!Finished()) {
    w_->WritesDone(&closeTag_);
    Await(&closeTag_);  // a failed half-close shows in the final status
  }
  Await(&finishTag_);
  if (!status_.ok()) return CallFailure(status_, deadline_);
  return {};
}

std::string Stream::Describe() const { return fmt::format("{} stream to {}", method_, ctx_.peer()); }

// The call is over (or must be): its final status says why.
support::Error Stream::Abandon() {
  Await(&finishTag_);
  return status_.ok() ? support::Error::New("EOF") : CallFailure(status_, deadline_);
}

bool Stream::Finished() {
  std::lock_guard lk(m_);
  return finished_;
}

// The hand-off. Each step below runs under m_; only the holder waits on the
// queue, and it does so with m_ released:
//
//   kPoller --AskForQueue--> kPollerAsked --HandOver--> kCaller     the caller wants it
//   kCaller --EnterQueue--> kCallerPolling --LeaveQueue--> kCaller  the caller polls
//   kCaller --TakeBack--> kPoller                                   the caller has gone quiet
//   kPoller, kCaller --Close--> kClosing --Drained--> kDrained      the destructor
//
// No step takes the queue from a side waiting on it: the poller hands it
// over once its own wait has returned, and takes it back only from a caller
// off the queue (kCaller, not kCallerPolling).

void Stream::Poll() {
  std::unique_lock lk(m_);
  for (;;) {
    if (probe_.pollerTurn) {
      lk.unlock();
      probe_.pollerTurn();
      lk.lock();
    }
    switch (holder_) {
      case Holder::kCaller:
      case Holder::kCallerPolling:
        AwaitCallersQuiet(lk);
        break;
      case Holder::kPoller:
      case Holder::kPollerAsked:
      case Holder::kClosing:
        // No bound of its own: an event comes for each operation started,
        // the alarm's when the caller asks, and the end once the destructor
        // has shut the queue down.
        if (TakeNext(lk, gpr_inf_future(GPR_CLOCK_REALTIME)) == grpc::CompletionQueue::SHUTDOWN) return;
        // Whatever it took (the alarm's completion or another), the caller
        // finds it recorded.
        if (holder_ == Holder::kPollerAsked) HandOver();
        break;
      case Holder::kDrained:
        return;
    }
  }
}

// The caller's queue: taken back once the caller has not touched the stream
// for a whole kQuiet and is not on the queue. A wake-up alone proves
// nothing (it may be spurious); the caller's calls do not wake the poller,
// which looks at them when the spell ends, so a burst costs it no wake-ups.
void Stream::AwaitCallersQuiet(std::unique_lock<std::mutex>& lk) {
  const std::uint64_t seen = activity_;
  cv_.wait_until(lk, std::chrono::steady_clock::now() + kQuiet, [&] {
    return (holder_ != Holder::kCaller && holder_ != Holder::kCallerPolling) || activity_ != seen;
  });
  if (holder_ == Holder::kCaller && activity_ == seen) TakeBack();
}

void Stream::HandOver() {
  Become(Holder::kCaller);
  cv_.notify_all();  // the caller waits in AskForQueue
}

void Stream::TakeBack() { Become(Holder::kPoller); }

// The poller waits on the queue: the alarm's completion wakes it, and it
// hands the queue over with whatever it took. Returns once it has (or the
// queue has drained).
void Stream::AskForQueue(std::unique_lock<std::mutex>& lk) {
  Become(Holder::kPollerAsked);
  if (!kickPending_) {
    kickPending_ = true;
    kick_.Set(&cq_, std::chrono::system_clock::now(), &kickTag_);
  }
  cv_.wait(lk, [this] { return holder_ != Holder::kPollerAsked; });
}

void Stream::EnterQueue() { Become(Holder::kCallerPolling); }

void Stream::LeaveQueue() {
  if (holder_ == Holder::kCallerPolling) Become(Holder::kCaller);  // not when the queue drained meanwhile
}

// The caller leaves the stream for good; it is the destructor, so it is not
// on the queue. The poller leaves its quiet wait (or goes on with the queue
// it holds) and drains the queue.
void Stream::Close() {
  std::lock_guard lk(m_);
  Become(Holder::kClosing);
  cv_.notify_all();
}

// The queue has shut down (after Close): nothing more comes.
void Stream::Drained() {
  Become(Holder::kDrained);
  cv_.notify_all();
}

void Stream::Become(Holder h) {
  holder_ = h;
  TellProbe();
}

void Stream::TellProbe() {
  if (probe_.step) probe_.step(holder_, finished_);
}

// Waits on the queue until `until` with m_ released (the holder only), then
// notes what it returned.
grpc::CompletionQueue::NextStatus Stream::TakeNext(std::unique_lock<std::mutex>& lk, gpr_timespec until) {
  lk.unlock();
  void* tag = nullptr;
  bool ok = false;
  const auto got = cq_.AsyncNext(&tag, &ok, until);
  lk.lock();
  if (got == grpc::CompletionQueue::GOT_EVENT) {
    Record(tag, ok);
  } else if (got == grpc::CompletionQueue::SHUTDOWN) {
    Drained();
  }
  return got;
}

void Stream::Record(void* tag, bool ok) {
  if (tag == &kickTag_) {
    kickPending_ = false;
    return;
  }
  done_.emplace_back(tag, ok);
  if (tag == &finishTag_) {
    finished_ = true;
    TellProbe();
  }
}

// Takes what the connection has brought, without waiting: while every
// write completes at once, the caller's queue never runs dry and gRPC
// would not read the connection (a server's end, its window updates).
// Also tells the poller that the caller is busy with the stream.
void Stream::Refresh() {
  std::unique_lock lk(m_);
  ++activity_;
  if (holder_ != Holder::kCaller) return;  // the poller's: it reads the connection
  EnterQueue();
  // Once the queue is empty, a call reads the connection once; but the
  // first after a completion only clears the wake-up that completion left
  // for a poller that was not there, so it takes two in a row.
  for (int idle = 0; idle < 2;) {
    const auto got = TakeNext(lk, gpr_inf_past(GPR_CLOCK_MONOTONIC));
    if (got == grpc::CompletionQueue::SHUTDOWN) break;
    if (got == grpc::CompletionQueue::TIMEOUT) ++idle;
  }
  LeaveQueue();
}

// Waits for the operation `want` and returns whether it succeeded,
// polling the queue itself once the poller has handed it over.
bool Stream::Await(const void* want) {
  std::unique_lock lk(m_);
  ++activity_;
  for (;;) {
    for (auto it = done_.begin(); it != done_.end(); ++it) {
      if (it->first == want) {
        const bool ok = it->second;
        // The final status stays recorded: it is awaited more than once.
        if (want != &finishTag_) done_.erase(it);
        return ok;
      }
    }
    if (holder_ == Holder::kDrained) return false;
    if (holder_ == Holder::kPoller) {
      AskForQueue(lk);
      continue;
    }
    // kCaller: the caller's to wait on.
    EnterQueue();
    TakeNext(lk, gpr_inf_future(GPR_CLOCK_REALTIME));
    LeaveQueue();
  }
}

}  // namespace reporting::detail

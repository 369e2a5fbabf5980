#include "reporting/stream_internal.h"

#include <chrono>

#include <fmt/format.h>
#include <grpcpp/impl/codegen/proto_utils.h>  // the Confirm reply

namespace reporting::detail {

support::Error Ready(grpc::ChannelInterface& channel) {
  grpc_connectivity_state s = channel.GetState(true);
  while (s == GRPC_CHANNEL_IDLE || s == GRPC_CHANNEL_CONNECTING) {
    channel.WaitForStateChange(s, std::chrono::system_clock::now() + std::chrono::seconds(1));
    s = channel.GetState(true);
  }
  if (s == GRPC_CHANNEL_READY) return {};
  return support::Error::New(s == GRPC_CHANNEL_SHUTDOWN
                                 ? "rpc error: code = Canceled desc = grpc: the client connection is closing"
                                 : "rpc error: code = Unavailable desc = connection to the server is unavailable");
}

Stream::Stream(const char* method) : method_(method) {
  poller_ = std::thread([this] { Poll(); });
}

Stream::~Stream() {
  if (finishIssued_ && !Finished()) {
    ctx_.TryCancel();
    Await(&finishTag_);
  }
  {
    std::lock_guard lk(m_);
    closing_ = true;  // the poller takes the queue and drains it
    cv_.notify_all();
  }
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

void Stream::Poll() {
  std::unique_lock lk(m_);
  for (;;) {
    // The caller's queue: taken back once the caller has not touched the
    // stream for kQuiet (a wake-up alone proves nothing: it may be spurious).
    while (callerPolls_ && !closing_) {
      const std::uint64_t seen = activity_;
      const auto until = std::chrono::steady_clock::now() + kQuiet;
      while (callerPolls_ && !closing_ && activity_ == seen &&
             cv_.wait_until(lk, until) == std::cv_status::no_timeout) {
      }
      if (callerPolls_ && !closing_ && !callerInside_ && activity_ == seen) callerPolls_ = false;
    }
    if (callerPolls_) {  // closing: the caller has left the stream for good
      pollerWaits_ = true;
      cv_.wait(lk, [this] { return !callerInside_; });
      pollerWaits_ = false;
      callerPolls_ = false;
    }
    if (!TakeNext(lk)) return;
    if (callerWants_ && !closing_) callerPolls_ = true;
    cv_.notify_all();
  }
}

bool Stream::TakeNext(std::unique_lock<std::mutex>& lk) {
  lk.unlock();
  void* tag = nullptr;
  bool ok = false;
  const bool got = cq_.Next(&tag, &ok);
  lk.lock();
  if (got) {
    Record(tag, ok);
  } else {
    drained_ = true;
    cv_.notify_all();
  }
  return got;
}

void Stream::Record(void* tag, bool ok) {
  if (tag == &kickTag_) {
    kickPending_ = false;
    return;
  }
  done_.emplace_back(tag, ok);
  if (tag == &finishTag_) finished_ = true;
}

// Takes what the connection has brought, without waiting: while every
// write completes at once, the caller's queue never runs dry and gRPC
// would not read the connection (a server's end, its window updates).
// Also tells the poller that the caller is busy with the stream.
void Stream::Refresh() {
  std::unique_lock lk(m_);
  ++activity_;
  if (!callerPolls_ || drained_) return;
  callerInside_ = true;
  // Once the queue is empty, a call reads the connection once; but the
  // first after a completion only clears the wake-up that completion left
  // for a poller that was not there, so it takes two in a row.
  for (int idle = 0; idle < 2;) {
    lk.unlock();
    void* tag = nullptr;
    bool ok = false;
    const auto got = cq_.AsyncNext(&tag, &ok, gpr_inf_past(GPR_CLOCK_MONOTONIC));
    lk.lock();
    if (got == grpc::CompletionQueue::SHUTDOWN) {
      drained_ = true;
      break;
    }
    if (got == grpc::CompletionQueue::GOT_EVENT) {
      Record(tag, ok);
    } else {
      ++idle;
    }
  }
  callerInside_ = false;
  if (pollerWaits_) cv_.notify_all();
}

bool Stream::Finished() {
  std::lock_guard lk(m_);
  return finished_;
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
    if (drained_) return false;
    if (!callerPolls_) {
      // The poller waits on the queue: the alarm's completion wakes it,
      // and it hands the queue over with whatever it took.
      callerWants_ = true;
      if (!kickPending_) {
        kickPending_ = true;
        kick_.Set(&cq_, std::chrono::system_clock::now(), &kickTag_);
      }
      const std::size_t had = done_.size();
      cv_.wait(lk, [&] { return callerPolls_ || drained_ || done_.size() != had; });
      callerWants_ = false;
      continue;
    }
    callerInside_ = true;
    TakeNext(lk);
    callerInside_ = false;
    if (pollerWaits_) cv_.notify_all();
  }
}

// The call is over (or must be): its final status says why.
support::Error Stream::Abandon() {
  Await(&finishTag_);
  return status_.ok() ? support::Error::New("EOF") : CallFailure(status_, deadline_);
}

}  // namespace reporting::detail

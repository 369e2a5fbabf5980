#pragma once
// One client stream to the reporting service over its own completion queue.
// Internal to src/reporting: it is built on gRPC's internal API
// (grpc::internal::RpcMethod and ClientAsyncWriterFactory, what a generated
// stub uses) to send frames (frame.h) instead of the stub's message type.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>  // the Confirm reply
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/async_stream.h>

#include "reporting/call_context.h"
#include "reporting/frame.h"
#include "support/error.h"
#include "tarnwell.pb.h"

namespace reporting::detail {

// Starting a client stream reports no failure of its own in gRPC C++: the
// start completes even when the connection is gone. Like a fail-fast stream
// start elsewhere, this waits for the connection to settle and refuses the
// stream when it cannot be made ready.
support::Error Ready(grpc::ChannelInterface& channel);

// A client stream sending frames and receiving one Confirm. Used from one
// thread at a time, which blocks in each call (Issue only until its frame is
// serialised).
//
// Someone must poll the completion queue for the stream's whole life: gRPC
// reads the connection only while someone polls, and without it a server's
// early end (or a keepalive ping's answer) would go unread for seconds. The
// final status is requested as soon as the stream starts, so a call the
// server has ended fails at the next send.
//
// Who polls: while the caller is busy with the stream (a burst of chunks,
// the confirmation), the caller itself, in Await. Handing every completion
// from a poller thread to the caller would cost two thread wake-ups per
// chunk, more than the chunk's encryption. While the caller is away (reading
// the database for seconds), the poller thread. The poller gives the queue to
// the caller when the caller asks (an alarm wakes the poller out of its
// wait), and takes it back once the caller has left the stream alone for a
// while. Only one of them waits on the queue at a time. The destructor
// cancels a call still open, then the poller drains the queue and is joined.
class Stream {
 public:
  // `method`: the full method name, a string that outlives the stream.
  explicit Stream(const char* method) : method_(method) {
    poller_ = std::thread([this] { Poll(); });
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  ~Stream() {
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

  // Starts the call and returns at once: the start completes on the poller
  // while the caller goes on; AwaitStart waits for it.
  support::Error Begin(const Context& c, const std::shared_ptr<grpc::ChannelInterface>& channel,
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
    w_.reset(grpc::internal::ClientAsyncWriterFactory<Frame>::Create(channel.get(), &cq_, *rpc_, &ctx_, &reply_,
                                                                      false, nullptr));
    w_->StartCall(&startTag_);
    w_->Finish(&status_, &finishTag_);
    finishIssued_ = true;
    return {};
  }

  // Waits until the call has started; an error when it cannot be (the
  // connection is not ready, or the call ended at once).
  support::Error AwaitStart() {
    if (auto e = Ready(*channel_)) return e;
    if (!Await(&startTag_) || Finished()) return Abandon();
    return {};
  }

  // Sends `f` and waits until gRPC has taken it (after the write still in
  // flight, if any). It goes to the wire at once, with whatever was held
  // back before it.
  support::Error Send(Frame f) {
    if (auto e = Issue(std::move(f), Flush::kNow)) return e;
    return AwaitWrite();
  }

  // Whether gRPC may hold a write back. Held-back writes complete at once
  // and go out together, in one system call, once they pass the channel's
  // write buffer (reporting/connection.cpp) or the next write that is not
  // held back, or the half-close, comes. On loopback each write to the
  // socket also ran the receiving side's network stack: a chunk at a time
  // that was a quarter of the send phase.
  enum class Flush { kNow, kMayHold };

  // Starts writing `f` and returns once gRPC holds it, while the write
  // completes: the caller can ready the next frame meanwhile. The write
  // before it must have completed first (gRPC takes one at a time); its
  // failure is returned here, and `f` is not written.
  support::Error Issue(Frame f, Flush flush) {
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

  // Waits for the write in flight, if any: its failure, or none.
  support::Error AwaitWrite() {
    if (!writing_) return {};
    writing_ = false;
    if (!Await(&writeTag_) || Finished()) return Abandon();
    return {};
  }

  // Half-closes the sending side and waits for the reply. A write still in
  // flight completes first; its failure shows in the final status.
  support::Error CloseAndRecv() {
    (void)AwaitWrite();
    if (!Finished()) {
      w_->WritesDone(&closeTag_);
      Await(&closeTag_);  // a failed half-close shows in the final status
    }
    Await(&finishTag_);
    if (!status_.ok()) return CallFailure(status_, deadline_);
    return {};
  }

  std::string Describe() const { return fmt::format("{} stream to {}", method_, ctx_.peer()); }

 private:
  // How long the caller may leave the stream alone before the poller takes
  // the queue back: short against the keepalive's 1-second wait for a ping's
  // answer, long against the gap between two chunks.
  static constexpr std::chrono::milliseconds kQuiet{20};

  void Poll() {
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

  // Waits on the queue with m_ released, then notes what it returned; false
  // once the queue is drained. Under m_.
  bool TakeNext(std::unique_lock<std::mutex>& lk) {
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

  // Notes what the queue returned. Under m_.
  void Record(void* tag, bool ok) {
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
  void Refresh() {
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

  bool Finished() {
    std::lock_guard lk(m_);
    return finished_;
  }

  // Waits for the operation `want` and returns whether it succeeded,
  // polling the queue itself once the poller has handed it over.
  bool Await(const void* want) {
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
  support::Error Abandon() {
    Await(&finishTag_);
    return status_.ok() ? support::Error::New("EOF") : CallFailure(status_, deadline_);
  }

  const char* method_;
  const support::ActionDeadline* deadline_ = nullptr;
  std::shared_ptr<grpc::ChannelInterface> channel_;
  std::optional<grpc::internal::RpcMethod> rpc_;
  grpc::ClientContext ctx_;
  grpc::CompletionQueue cq_;
  grpc::Alarm kick_;  // after cq_: it has fired (the queue drained) before either goes
  tarnwell::Confirm reply_;
  grpc::Status status_;
  std::unique_ptr<grpc::ClientAsyncWriterInterface<Frame>> w_;
  bool finishIssued_ = false;
  bool writing_ = false;  // a write issued and not yet awaited
  // Distinct addresses tell the operations apart on the queue.
  char startTag_ = 0, writeTag_ = 0, closeTag_ = 0, finishTag_ = 0, kickTag_ = 0;

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<const void*, bool>> done_;
  bool finished_ = false;
  bool drained_ = false;
  bool closing_ = false;
  bool callerPolls_ = false;   // the queue is the caller's to wait on
  bool callerWants_ = false;   // the caller waits for the poller to hand it over
  bool callerInside_ = false;  // the caller is waiting on the queue now
  bool kickPending_ = false;   // the alarm is set and its completion not yet taken
  bool pollerWaits_ = false;   // closing: the poller waits for the caller to leave the queue
  std::uint64_t activity_ = 0;
  std::thread poller_;  // last: started once everything above exists
};

}  // namespace reporting::detail

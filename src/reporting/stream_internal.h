#pragma once
// One client stream to the reporting service over its own completion queue.
// Internal to src/reporting: it is built on gRPC's internal API
// (grpc::internal::RpcMethod and ClientAsyncWriterFactory, what a generated
// stub uses) to send frames (frame.h) instead of the stub's message type.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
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
// Its poller thread waits on the completion queue for the stream's whole
// life: gRPC reads the connection only while someone polls, and without it a
// server's early end would go unnoticed for seconds. The final status is
// requested as soon as the stream starts, so a call the server has ended
// fails at the next send. The destructor cancels a call still open, then
// joins the poller.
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
    cq_.Shutdown();
    poller_.join();
  }

  // Starts the call and returns at once: the start completes on the poller
  // while the caller goes on; AwaitStart waits for it.
  support::Error Begin(const Context& c, const std::shared_ptr<grpc::ChannelInterface>& channel) {
    if (auto e = ApplyMetadata(c, ctx_)) return e;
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
  // flight, if any).
  support::Error Send(const Frame& f) {
    if (auto e = Issue(f)) return e;
    return AwaitWrite();
  }

  // Starts writing `f` and returns once it is serialised, while the write
  // completes: the caller can ready the next frame meanwhile. The write
  // before it must have completed first (gRPC takes one at a time); its
  // failure is returned here, and `f` is not written.
  support::Error Issue(const Frame& f) {
    if (f.Size() > Frame::kMaxSize) {
      return support::Error::Format("message of {} bytes is larger than the most a message may have ({})", f.Size(),
                                    Frame::kMaxSize);
    }
    if (auto e = AwaitWrite()) return e;
    if (Finished()) return Abandon();
    w_->Write(f, &writeTag_);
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
    if (!status_.ok()) return support::Error::New(StatusText(status_));
    return {};
  }

  std::string Describe() const { return fmt::format("{} stream to {}", method_, ctx_.peer()); }

 private:
  void Poll() {
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
      std::lock_guard lk(m_);
      done_.emplace_back(tag, ok);
      if (tag == &finishTag_) finished_ = true;
      cv_.notify_all();
    }
    std::lock_guard lk(m_);
    drained_ = true;
    cv_.notify_all();
  }

  bool Finished() {
    std::lock_guard lk(m_);
    return finished_;
  }

  // Waits for the operation `want` and returns whether it succeeded.
  bool Await(const void* want) {
    std::unique_lock lk(m_);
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
      cv_.wait(lk);
    }
  }

  // The call is over (or must be): its final status says why.
  support::Error Abandon() {
    Await(&finishTag_);
    return support::Error::New(status_.ok() ? std::string("EOF") : StatusText(status_));
  }

  const char* method_;
  std::shared_ptr<grpc::ChannelInterface> channel_;
  std::optional<grpc::internal::RpcMethod> rpc_;
  grpc::ClientContext ctx_;
  grpc::CompletionQueue cq_;
  tarnwell::Confirm reply_;
  grpc::Status status_;
  std::unique_ptr<grpc::ClientAsyncWriterInterface<Frame>> w_;
  bool finishIssued_ = false;
  bool writing_ = false;  // a write issued and not yet awaited
  // Distinct addresses tell the operations apart on the queue.
  char startTag_ = 0, writeTag_ = 0, closeTag_ = 0, finishTag_ = 0;

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<const void*, bool>> done_;
  bool finished_ = false;
  bool drained_ = false;
  std::thread poller_;  // last: started once everything above exists
};

}  // namespace reporting::detail

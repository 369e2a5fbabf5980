#pragma once
// One client stream to the reporting service over its own completion queue.
// Internal to src/reporting: it is built on gRPC's internal API
// (grpc::internal::RpcMethod and ClientAsyncWriterFactory, what a generated
// stub uses) to send frames (frame.h) instead of the stub's message type.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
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
  // Who holds the completion queue: the one state of the hand-off. Each
  // step between them is a named function under the stream's mutex
  // (stream_internal.cpp).
  enum class Holder {
    kPoller,         // the poller waits on the queue
    kPollerAsked,    // the caller has asked for it: the alarm wakes the poller to hand it over
    kCaller,         // the caller's: it polls while busy; the poller waits for it to go quiet
    kCallerPolling,  // the caller is on the queue now
    kClosing,        // the stream is going: the poller drains the queue
    kDrained,        // the queue has shut down
  };

  // Test-only (stream_test.cpp): a view of the hand-off, and a hold on the
  // poller. The product passes none.
  struct Probe {
    // After each step, under the stream's mutex: who holds the queue, and
    // whether the queue has returned the call's end. Quick, and never
    // calling the stream.
    std::function<void(Holder, bool ended)> step;
    // Before each turn of the poller (a wait on the queue, or for the
    // caller's quiet), without the mutex: a test may hold the poller here.
    std::function<void()> pollerTurn;
  };

  // `method`: the full method name, a string that outlives the stream.
  explicit Stream(const char* method, Probe probe = {});
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  // Starts the call and returns at once: the start completes on the poller
  // while the caller goes on; AwaitStart waits for it.
  support::Error Begin(const Context& c, const std::shared_ptr<grpc::ChannelInterface>& channel,
                       const support::ActionDeadline* deadline);

  // Waits until the call has started; an error when it cannot be (the
  // connection is not ready, or the call ended at once).
  support::Error AwaitStart();

  // Sends `f` and waits until gRPC has taken it (after the write still in
  // flight, if any). It goes to the wire at once, with whatever was held
  // back before it.
  support::Error Send(Frame f);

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
  support::Error Issue(Frame f, Flush flush);

  // Waits for the write in flight, if any: its failure, or none.
  support::Error AwaitWrite();

  // Half-closes the sending side and waits for the reply. A write still in
  // flight completes first; its failure shows in the final status.
  support::Error CloseAndRecv();

  std::string Describe() const;

 private:
  // How long the caller may leave the stream alone before the poller takes
  // the queue back: short against the keepalive's 1-second wait for a ping's
  // answer, long against the gap between two chunks.
  static constexpr std::chrono::milliseconds kQuiet{20};

  // The poller thread: polls while the caller is away, until the queue has
  // drained.
  void Poll();
  // The steps of the hand-off, each under m_ (stream_internal.cpp draws
  // them). The poller's:
  void AwaitCallersQuiet(std::unique_lock<std::mutex>& lk);
  void HandOver();
  void TakeBack();
  // The caller's:
  void AskForQueue(std::unique_lock<std::mutex>& lk);
  void EnterQueue();
  void LeaveQueue();
  void Close();
  // Either's:
  void Drained();
  void Become(Holder h);
  void TellProbe();

  // The holder's look at the queue, and what it returned.
  grpc::CompletionQueue::NextStatus TakeNext(std::unique_lock<std::mutex>& lk, gpr_timespec until);
  void Record(void* tag, bool ok);

  // The caller's waits for the call's operations.
  void Refresh();
  bool Await(const void* want);
  bool Finished();
  support::Error Abandon();

  const char* method_;
  const Probe probe_;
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
  Holder holder_ = Holder::kPoller;
  std::vector<std::pair<const void*, bool>> done_;  // what the queue returned, not yet awaited
  bool finished_ = false;                           // the queue has returned the final status
  // The alarm is set and its completion not yet taken. Not part of the
  // holder: whichever side holds the queue may take it.
  bool kickPending_ = false;
  std::uint64_t activity_ = 0;  // counts the caller's calls, for the poller's quiet check
  std::thread poller_;          // last: started once everything above exists
};

}  // namespace reporting::detail

#include "reporting/client.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "support/gotext.h"

namespace reporting {

namespace {

using support::Error;
using tarnwell::Data;
using tarnwell::Log;

constexpr std::string_view kSessionKey = "sessionid";
constexpr std::string_view kForwardedKey = "x-request-forwarded-ip";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// gRPC C++ aborts the process on metadata that HTTP/2 cannot carry, and the
// session id comes from outside, so such a call fails as a call instead.
Error ApplyMetadata(const Context& c, grpc::ClientContext& ctx) {
  for (const auto& [k, v] : c.metadata) {
    bool okKey = !k.empty();
    for (unsigned char ch : k) {
      okKey = okKey && (std::islower(ch) || std::isdigit(ch) || ch == '-' || ch == '_' || ch == '.');
    }
    if (!okKey) {
      return Error::Format("rpc error: code = Internal desc = invalid metadata key {}", support::Quote(k));
    }
    for (unsigned char ch : v) {
      if (ch < 0x20 || ch > 0x7e) {
        return Error::Format("rpc error: code = Internal desc = invalid value for metadata key {}",
                             support::Quote(k));
      }
    }
    ctx.AddMetadata(k, v);
  }
  return {};
}

// Starting a client stream reports no failure of its own in gRPC C++: the
// start completes even when the connection is gone. Like a fail-fast stream
// start elsewhere, wait for the connection to settle and refuse the stream
// when it cannot be made ready.
Error Ready(grpc::ChannelInterface& channel) {
  grpc_connectivity_state s = channel.GetState(true);
  while (s == GRPC_CHANNEL_IDLE || s == GRPC_CHANNEL_CONNECTING) {
    channel.WaitForStateChange(s, std::chrono::system_clock::now() + std::chrono::seconds(1));
    s = channel.GetState(true);
  }
  if (s == GRPC_CHANNEL_READY) return {};
  return Error::New(s == GRPC_CHANNEL_SHUTDOWN ? "rpc error: code = Canceled desc = grpc: the client connection is closing"
                                               : "rpc error: code = Unavailable desc = connection to the server is unavailable");
}

// One client stream over its own completion queue. A poller thread waits on
// the queue the whole time: gRPC reads the connection only while someone
// polls, and without it a server's early end would go unnoticed for seconds.
// The final status is requested as soon as the stream starts, so a call the
// server has ended fails at the next send.
template <class Msg>
class Stream {
 public:
  explicit Stream(std::string method) : method_(std::move(method)) {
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

  template <class Prepare>
  Error Start(const Context& c, grpc::ChannelInterface* channel, Prepare prepare) {
    if (auto e = ApplyMetadata(c, ctx_)) return e;
    if (channel) {
      if (auto e = Ready(*channel)) return e;
    }
    w_ = prepare(&ctx_, &reply_, &cq_);
    w_->StartCall(&startTag_);
    w_->Finish(&status_, &finishTag_);
    finishIssued_ = true;
    if (!Await(&startTag_) || Finished()) return Abandon();
    return {};
  }

  Error Send(const Msg& m) {
    if (Finished()) return Abandon();
    w_->Write(m, &writeTag_);
    if (!Await(&writeTag_) || Finished()) return Abandon();
    return {};
  }

  // Half-closes the sending side and waits for the reply.
  Error CloseAndRecv() {
    if (!Finished()) {
      w_->WritesDone(&closeTag_);
      Await(&closeTag_);  // a failed half-close shows in the final status
    }
    Await(&finishTag_);
    if (!status_.ok()) return Error::New(StatusText(status_));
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
  Error Abandon() {
    Await(&finishTag_);
    return Error::New(status_.ok() ? std::string("EOF") : StatusText(status_));
  }

  std::string method_;
  grpc::ClientContext ctx_;
  grpc::CompletionQueue cq_;
  tarnwell::Confirm reply_;
  grpc::Status status_;
  std::unique_ptr<grpc::ClientAsyncWriterInterface<Msg>> w_;
  bool finishIssued_ = false;
  // Distinct addresses tell the operations apart on the queue.
  char startTag_ = 0, writeTag_ = 0, closeTag_ = 0, finishTag_ = 0;

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<const void*, bool>> done_;
  bool finished_ = false;
  bool drained_ = false;
  std::thread poller_;  // last: started once everything above exists
};

struct EndOfChunks {};

// A task's single inbox: every queue handed to the handler sends into it, so
// the task waits on all of them at once. `ended` is raised once the task
// takes nothing more; it releases every pending or later send.
template <class Event>
struct Inbox {
  support::Chan<Event> ch;
  std::stop_source ended;
};

template <class T, class Event>
support::Sender<T> SenderInto(const std::shared_ptr<Inbox<Event>>& in) {
  return support::Sender<T>([in](T v, std::stop_token st) {
    std::stop_source either;
    std::stop_callback byCaller(st, [&either] { either.request_stop(); });
    std::stop_callback byTask(in->ended.get_token(), [&either] { either.request_stop(); });
    return in->ch.send(Event(std::in_place_type<T>, std::move(v)), either.get_token());
  });
}

// Moves the pipe's chunks, then its end, into the inbox, so the task sees
// them in the same wait as the handler's queues. Stops when the task ends.
template <class Event>
void StartForwarder(pipeline::Pipe pipe, std::shared_ptr<Inbox<Event>> in) {
  std::thread([pipe, in]() mutable {
    const std::stop_token tok = in->ended.get_token();
    for (;;) {
      std::optional<pipeline::Chunk> c = pipe.Next(tok);
      if (!c) {
        if (!tok.stop_requested()) in->ch.send(Event(EndOfChunks{}), tok);
        return;
      }
      if (!in->ch.send(Event(std::move(*c)), tok)) return;
    }
  }).detach();
}

// Runs `body` on a detached thread (the process must be able to end while a
// task still waits) and delivers its one result. Everything the threads touch
// is owned by their lambdas or shared. `failure` prefixes the result when no
// thread can be started.
template <class Event, class Body>
ResultChan StartTask(std::shared_ptr<Inbox<Event>> in, std::optional<pipeline::Pipe> pipe,
                     std::string_view failure, Body body) {
  auto result = std::make_shared<support::Chan<Error>>();
  try {
    if constexpr (std::is_constructible_v<Event, EndOfChunks>) {
      if (pipe) StartForwarder(*pipe, in);
    }
    std::thread([in, result, body = std::move(body)]() mutable {
      Error res;
      {
        // The body's references to the channel go before the result does, so
        // no gRPC object is released on this thread once the handler moves on.
        auto run = std::move(body);
        res = run(*in);
      }
      in->ended.request_stop();
      result->send(std::move(res));
    }).detach();
  } catch (const std::system_error& e) {
    // No task: end it here, with its result already waiting.
    if (pipe) pipe->Cancel();
    in->ended.request_stop();
    result = std::make_shared<support::Chan<Error>>(1);
    result->send(Error::Format("{}: {}", failure, e.what()));
  }
  return result;
}

std::chrono::nanoseconds Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::steady_clock::now() - t;
}

using SQLEvent = std::variant<Data::Metadata, pipeline::Chunk, EndOfChunks, tarnwell::Error>;
using LogEvent = std::variant<pipeline::Chunk, EndOfChunks, tarnwell::Error>;
using ErrorEvent = std::variant<tarnwell::Error>;
using ServicesEvent = std::variant<Services, tarnwell::Error>;

Error RunSQL(Inbox<SQLEvent>& in, tarnwell::Tarnwell::StubInterface& stub, grpc::ChannelInterface* channel,
             const Context& c, pipeline::Pipe& pipe, const std::string& tx, logging::Logger& log) {
  Stream<Data> s("/tarnwell.Tarnwell/SQL");
  if (auto e = s.Start(c, channel, [&](auto* ctx, auto* reply, auto* cq) { return stub.PrepareAsyncSQL(ctx, reply, cq); })) {
    pipe.Cancel();
    return Error::Format("failed to start stream: {}", e);
  }
  auto confirm = [&]() -> Error {
    if (auto e = s.CloseAndRecv()) {
      log.Errort(tx, "confirmationErr {}, stream {}", e, s.Describe());
      return Error::Format("failed to receive confirmation: {}", e);
    }
    return {};
  };
  for (;;) {
    std::optional<SQLEvent> ev = in.ch.recv();
    if (!ev) return Error::New("result queue closed");  // unreachable: the inbox is never closed
    if (auto* md = std::get_if<Data::Metadata>(&*ev)) {
      Data msg;
      *msg.mutable_metadata() = std::move(*md);
      const auto t0 = std::chrono::steady_clock::now();
      if (auto e = s.Send(msg)) {
        pipe.Cancel();
        log.Errort(tx, "failed to send metadata: {}", e);
        return Error::Format("failed to send metadata: {}", e);
      }
      log.Debugt(tx, "Metadata took {}", support::DurationString(Since(t0)));
    } else if (auto* chunk = std::get_if<pipeline::Chunk>(&*ev)) {
      Data msg;
      auto* data = msg.mutable_chunk()->mutable_data();
      data->Reserve(static_cast<int>(chunk->size()));
      for (const std::string_view v : *chunk) data->Add(std::string(v));
      const auto t0 = std::chrono::steady_clock::now();
      Error e = s.Send(msg);
      const auto took = Since(t0);
      const std::size_t size = msg.chunk().data_size() == 0
                                   ? 0
                                   : static_cast<std::size_t>(msg.chunk().data_size()) * msg.chunk().data(0).size();
      log.Debugt(tx, "chunk size {} and took {}", size, support::DurationString(took));
      if (e) {
        pipe.Cancel();
        log.Errort(tx, "failed to send chunk: {}", e);
        return Error::Format("failed to send chunk: {}", e);
      }
    } else if (std::holds_alternative<EndOfChunks>(*ev)) {
      return confirm();
    } else {
      pipe.Cancel();
      Data msg;
      *msg.mutable_error() = std::move(std::get<tarnwell::Error>(*ev));
      if (auto e = s.Send(msg)) {
        log.Errort(tx, "failed to send err {}", e);
        return Error::Format("failed to send error: {}", e);
      }
      return confirm();
    }
  }
}

Error RunReadLog(Inbox<LogEvent>& in, tarnwell::Tarnwell::StubInterface& stub, grpc::ChannelInterface* channel,
                 const Context& c, pipeline::Pipe& pipe) {
  Stream<Log> s("/tarnwell.Tarnwell/ReadLog");
  if (auto e = s.Start(c, channel, [&](auto* ctx, auto* reply, auto* cq) { return stub.PrepareAsyncReadLog(ctx, reply, cq); })) {
    pipe.Cancel();
    return Error::Format("failed to start stream: {}", e);
  }
  auto confirm = [&]() -> Error {
    if (auto e = s.CloseAndRecv()) return Error::Format("failed to receive confirmation: {}", e);
    return {};
  };
  for (;;) {
    std::optional<LogEvent> ev = in.ch.recv();
    if (!ev) return Error::New("result queue closed");  // unreachable: the inbox is never closed
    if (auto* chunk = std::get_if<pipeline::Chunk>(&*ev)) {
      Log msg;
      auto* logs = msg.mutable_records()->mutable_logs();
      logs->Reserve(static_cast<int>(chunk->size()));
      for (const std::string_view v : *chunk) logs->Add(std::string(v));
      if (auto e = s.Send(msg)) {
        pipe.Cancel();
        return Error::Format("failed to send log records: {}", e);
      }
    } else if (std::holds_alternative<EndOfChunks>(*ev)) {
      return confirm();
    } else {
      pipe.Cancel();
      Log msg;
      *msg.mutable_error() = std::move(std::get<tarnwell::Error>(*ev));
      if (auto e = s.Send(msg)) return Error::Format("failed to send error: {}", e);
      return confirm();
    }
  }
}

template <class Req>
using Unary = grpc::Status (tarnwell::Tarnwell::StubInterface::*)(grpc::ClientContext*, const Req&,
                                                                   tarnwell::Confirm*);

template <class Req>
Error CallUnary(tarnwell::Tarnwell::StubInterface& stub, Unary<Req> method, const Context& c, const Req& req) {
  grpc::ClientContext ctx;
  if (auto e = ApplyMetadata(c, ctx)) return e;
  tarnwell::Confirm reply;
  const grpc::Status st = (stub.*method)(&ctx, req, &reply);
  if (!st.ok()) return Error::New(StatusText(st));
  return {};
}

}  // namespace

Context SessionCtx(std::string_view sessionID) {
  const std::string_view forwarded = sessionID.substr(0, sessionID.find('_'));
  return HeadersCtx(Context{}, {{std::string(kSessionKey), std::string(sessionID)},
                                {std::string(kForwardedKey), std::string(forwarded)}});
}

Context HeadersCtx(Context ctx, const std::map<std::string, std::string>& headers) {
  for (const auto& [k, v] : headers) ctx.metadata.emplace_back(Lower(k), v);
  return ctx;
}

GrpcClient::GrpcClient(std::shared_ptr<grpc::ChannelInterface> channel, logging::Logger& log)
    : conn_(tarnwell::Tarnwell::NewStub(channel)), channel_(std::move(channel)), log_(&log) {}

support::Error Wait(const ResultChan& result) {
  std::optional<Error> e = result->recv();
  return e ? *e : Error::New("result queue closed");
}

std::string StatusText(const grpc::Status& s) {
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",          "Unknown",          "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
      "Unimplemented", "Internal",      "Unavailable",      "DataLoss",        "Unauthenticated"};
  const int code = static_cast<int>(s.error_code());
  const std::string name = code >= 0 && code < static_cast<int>(std::size(kNames))
                               ? std::string(kNames[code])
                               : fmt::format("Code({})", code);
  return fmt::format("rpc error: code = {} desc = {}", name, s.error_message());
}

SQLQueues GrpcClient::SQL(const Context& ctx, pipeline::Pipe pipe, std::string transaction) {
  auto in = std::make_shared<Inbox<SQLEvent>>();
  SQLQueues q{SenderInto<Data::Metadata>(in), SenderInto<tarnwell::Error>(in), nullptr};
  q.result = StartTask(in, pipe, "failed to start stream",
                       [stub = conn_, ch = channel_, ctx, pipe, tx = std::move(transaction), log = log_](Inbox<SQLEvent>& in) mutable {
                         return RunSQL(in, *stub, ch.get(), ctx, pipe, tx, *log);
                       });
  return q;
}

ErrorQueues GrpcClient::ReadLog(const Context& ctx, pipeline::Pipe pipe) {
  auto in = std::make_shared<Inbox<LogEvent>>();
  ErrorQueues q{SenderInto<tarnwell::Error>(in), nullptr};
  q.result = StartTask(in, pipe, "failed to start stream", [stub = conn_, ch = channel_, ctx, pipe](Inbox<LogEvent>& in) mutable {
    return RunReadLog(in, *stub, ch.get(), ctx, pipe);
  });
  return q;
}

namespace {

ErrorQueues StartUnary(std::shared_ptr<tarnwell::Tarnwell::StubInterface> stub, const Context& ctx,
                       Unary<tarnwell::Error> method) {
  auto in = std::make_shared<Inbox<ErrorEvent>>();
  ErrorQueues q{SenderInto<tarnwell::Error>(in), nullptr};
  q.result = StartTask(in, std::nullopt, "failed to send msg", [stub, ctx, method](Inbox<ErrorEvent>& in) -> Error {
    std::optional<ErrorEvent> ev = in.ch.recv();
    if (!ev) return Error::New("result queue closed");  // unreachable: the inbox is never closed
    if (auto e = CallUnary(*stub, method, ctx, std::get<tarnwell::Error>(*ev))) {
      return Error::Format("failed to send msg: {}", e);
    }
    return {};
  });
  return q;
}

}  // namespace

ErrorQueues GrpcClient::AddService(const Context& ctx) {
  return StartUnary(conn_, ctx, &tarnwell::Tarnwell::StubInterface::AddService);
}
ErrorQueues GrpcClient::RemoveService(const Context& ctx) {
  return StartUnary(conn_, ctx, &tarnwell::Tarnwell::StubInterface::RemoveService);
}
ErrorQueues GrpcClient::TestConnection(const Context& ctx) {
  return StartUnary(conn_, ctx, &tarnwell::Tarnwell::StubInterface::TestConnection);
}
ErrorQueues GrpcClient::UpdateService(const Context& ctx) {
  return StartUnary(conn_, ctx, &tarnwell::Tarnwell::StubInterface::UpdateService);
}

ServicesQueues GrpcClient::ReadServices(const Context& ctx) {
  auto in = std::make_shared<Inbox<ServicesEvent>>();
  ServicesQueues q{SenderInto<Services>(in), SenderInto<tarnwell::Error>(in), nullptr};
  q.result = StartTask(in, std::nullopt, "failed to send msg", [stub = conn_, ctx](Inbox<ServicesEvent>& in) -> Error {
    std::optional<ServicesEvent> ev = in.ch.recv();
    if (!ev) return Error::New("result queue closed");  // unreachable: the inbox is never closed
    tarnwell::ServiceConfig msg;
    if (auto* m = std::get_if<Services>(&*ev)) {
      auto* service = msg.mutable_config()->mutable_service();
      for (auto& [k, v] : *m) (*service)[k] = std::move(v);
      if (auto e = CallUnary(*stub, &tarnwell::Tarnwell::StubInterface::ReadServices, ctx, msg)) {
        return Error::Format("failed to send msg: {}", e);
      }
      return {};
    }
    *msg.mutable_error() = std::move(std::get<tarnwell::Error>(*ev));
    if (auto e = CallUnary(*stub, &tarnwell::Tarnwell::StubInterface::ReadServices, ctx, msg)) {
      return Error::Format("failed to send error: {}", e);
    }
    return {};
  });
  return q;
}

}  // namespace reporting

#include "listener/listener.h"

#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "protocol/http/server.h"

namespace listener {

const support::Error ErrRequestNotReceived = support::Error::New("request isn't receive");
const support::Error ErrInvalidPluginPath = support::Error::New("invalid plugin path");

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::string_view kErrorsBrokerPath = "/errors";
struct ReadFailed {};
}  // namespace

// What the main task and the reading task share. The reading task holds its
// own reference, so it may run on after the listener has returned.
struct Server::State {
  std::shared_ptr<protocol::Server> server;
  logging::Logger* log;

  // Exactly one side answers. Writes happen under the lock, so a side that
  // loses waits for the winner's response to be complete before returning.
  std::mutex answerMu;
  bool answered = false;

  // The queue with room for one event: the reading task never blocks on it.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::variant<protocol::Request, ReadFailed>> slot;

  void post(std::variant<protocol::Request, ReadFailed> ev) {
    {
      std::lock_guard lk(mu);
      if (slot) return;
      slot = std::move(ev);
    }
    cv.notify_all();
  }

  // Called only by the side that has claimed the answer.
  void sendErrorResponse(protocol::ResponseStatus status, const support::Error& err) {
    if (!err) return;
    auto resp = protocol::CreateErrorResponse(status, kErrorsBrokerPath, err);
    if (auto werr = server->SendResponse(resp)) {
      log->Errorf("Error while sending response {}:", werr);
    }
  }
};

// The configured span is a thousandth of the wait: the agent's configurations
// say "30ms" for a 30-second wait, and they are written for that reading,
// so the factor stays (a plain reading would time a request out in 30 ms).
std::chrono::nanoseconds RequestWait(std::chrono::nanoseconds requestTimeout) {
  using std::chrono::nanoseconds;
  if (requestTimeout.count() <= 0) return nanoseconds::zero();
  if (requestTimeout.count() > std::numeric_limits<nanoseconds::rep>::max() / 1000) {
    return nanoseconds::max();
  }
  return requestTimeout * 1000;
}

Server::Server(std::vector<protocol::Route> routes, std::chrono::nanoseconds requestTimeout,
               std::shared_ptr<protocol::Reader> reader, std::shared_ptr<protocol::Writer> writer,
               logging::Logger& log)
    : routes_(std::move(routes)),
      requestTimeout_(requestTimeout),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      log_(log) {}

Server::~Server() {
  if (reading_.joinable()) reading_.detach();
}

void Server::Process() {
  server = std::make_shared<protocol::http::HttpServer>(reader_, writer_);
  registerRoutes();
  handleRequest();
}

void Server::registerRoutes() { server->RegisterRoutes(routes_); }

void Server::sendErrorResponse(protocol::ResponseStatus status, const support::Error& err) {
  state_->sendErrorResponse(status, err);
}

void Server::receiveRequest(const std::shared_ptr<State>& st, std::optional<Clock::time_point> deadline) {
  support::Error err;
  try {
    auto req = st->server->ReceiveRequest();
    if (req) {
      st->post(std::move(*req));
      return;
    }
    err = req.error();
  } catch (const std::exception& e) {
    err = support::Error::New(e.what());
  }
  // Read here, it may have failed because the wait is over: the time-out
  // answers then, as it would have against a reading task.
  if (deadline && Clock::now() >= *deadline) return;
  {
    std::lock_guard lk(st->answerMu);
    if (!st->answered) {
      st->answered = true;
      st->sendErrorResponse(500, err);
    }
  }
  st->post(ReadFailed{});
}

void Server::handleRequest() {
  state_ = std::make_shared<State>();
  state_->server = server;
  state_->log = &log_;
  const auto wait = RequestWait(requestTimeout_);
  if (wait == std::chrono::nanoseconds::zero()) {
    // No time to wait at all: the answer must not depend on whether the
    // request happened to be read already.
    state_->answered = true;
    log_.Errorf("Error while handle request {}:", ErrRequestNotReceived);
    sendErrorResponse(500, ErrRequestNotReceived);
    return;
  }

  // Beyond a century the deadline would overflow the clock: wait unbounded.
  const bool unbounded = wait >= std::chrono::hours(24 * 365 * 100);
  const auto deadline =
      unbounded ? Clock::time_point::max() : Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
  std::optional<std::variant<protocol::Request, ReadFailed>> ev;
  if (reader_->ReadBy(deadline)) {
    // The reader itself gives up at the deadline: read on this thread. A
    // thread started and joined for it costs more than the rest of a short
    // request's answer.
    receiveRequest(state_, deadline);
  } else {
    try {
      reading_ = std::thread([st = state_] { receiveRequest(st); });
    } catch (const std::exception& e) {
      std::lock_guard lk(state_->answerMu);
      state_->answered = true;
      sendErrorResponse(500, support::Error::New(e.what()));
      return;
    }
    std::unique_lock lk(state_->mu);
    const auto ready = [&] { return state_->slot.has_value(); };
    if (unbounded) {
      state_->cv.wait(lk, ready);
    } else {
      state_->cv.wait_until(lk, deadline, ready);
    }
  }
  {
    std::lock_guard lk(state_->mu);
    if (state_->slot) ev = std::move(*state_->slot);
  }
  // A reading task that handed something over is ending: it has ended
  // before the process can (under Wine a thread still ending while the
  // process ends gets the process killed). One still blocked on its stream
  // after a time-out is left there: the process ends without it.
  if (reading_.joinable()) {
    if (ev) {
      reading_.join();
    } else {
      reading_.detach();
    }
  }

  if (!ev) {
    std::lock_guard lk(state_->answerMu);
    if (state_->answered) return;  // the reading task failed and answered meanwhile
    state_->answered = true;
    log_.Errorf("Error while handle request {}:", ErrRequestNotReceived);
    sendErrorResponse(500, ErrRequestNotReceived);
    return;
  }
  if (std::holds_alternative<ReadFailed>(*ev)) return;  // already answered

  {
    std::lock_guard lk(state_->answerMu);
    state_->answered = true;
  }
  auto& req = std::get<protocol::Request>(*ev);
  if (!req.Route) {
    sendErrorResponse(404, ErrInvalidPluginPath);
    return;
  }
  support::Result<protocol::Response> result = support::Fail(support::Error::New("no answer"));
  try {
    result = req.Route->Handle(req);
  } catch (const std::bad_alloc&) {
    result = support::Fail(support::Error::New("out of memory"));
  } catch (const std::exception& e) {
    // Still one answer for the agent rather than a process without one.
    result = support::Fail(support::Error::New(e.what()));
  }
  if (!result) {
    sendErrorResponse(500, result.error());
    return;
  }
  if (auto werr = server->SendResponse(*result)) sendErrorResponse(500, werr);
}

}  // namespace listener

#include "listener/listener.h"

#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "protocol/http/server.h"

namespace listener {

const support::Error ErrRequestNotReceived = support::Error::New("request isn't receive");
const support::Error ErrInvalidPluginPath = support::Error::New("invalid plugin path");

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::string_view kErrorsBrokerPath = "/errors";
}  // namespace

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

void Server::Process() {
  server = std::make_shared<protocol::http::HttpServer>(reader_, writer_);
  registerRoutes();
  handleRequest();
}

void Server::registerRoutes() { server->RegisterRoutes(routes_); }

void Server::sendErrorResponse(protocol::ResponseStatus status, const support::Error& err) {
  if (!err) return;
  auto resp = protocol::CreateErrorResponse(status, kErrorsBrokerPath, err);
  if (auto werr = server->SendResponse(resp)) {
    log_.Errorf("Error while sending response {}:", werr);
  }
}

void Server::sendTimeout() {
  log_.Errorf("Error while handle request {}:", ErrRequestNotReceived);
  sendErrorResponse(500, ErrRequestNotReceived);
}

std::optional<protocol::Request> Server::receiveRequest(Clock::time_point deadline) {
  support::Error err;
  if (auto bound = reader_->ReadBy(deadline)) {
    err = bound;
  } else {
    try {
      auto req = server->ReceiveRequest();
      if (req) return std::move(*req);
      err = req.error();
    } catch (const std::exception& e) {
      err = support::Error::New(e.what());
    }
    // It may have failed because the wait is over: then it is the time-out.
    if (Clock::now() >= deadline) {
      sendTimeout();
      return std::nullopt;
    }
  }
  sendErrorResponse(500, err);
  return std::nullopt;
}

void Server::handleRequest() {
  const auto wait = RequestWait(requestTimeout_);
  if (wait == std::chrono::nanoseconds::zero()) {
    // No time to wait at all: the answer must not depend on whether the
    // request happened to be read already.
    sendTimeout();
    return;
  }

  // Beyond a century the deadline would overflow the clock: wait unbounded.
  const bool unbounded = wait >= std::chrono::hours(24 * 365 * 100);
  const auto deadline =
      unbounded ? Clock::time_point::max() : Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
  auto req = receiveRequest(deadline);
  if (!req) return;  // answered
  if (!req->Route) {
    sendErrorResponse(404, ErrInvalidPluginPath);
    return;
  }
  support::Result<protocol::Response> result = support::Fail(support::Error::New("no answer"));
  try {
    result = req->Route->Handle(*req);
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

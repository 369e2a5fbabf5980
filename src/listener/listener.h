#pragma once
// Serves the one request of the process: reads it under a time limit, runs
// the handler of the matching route and writes exactly one response.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "logging/logger.h"
#include "protocol/model.h"
#include "protocol/stream.h"
#include "support/error.h"

namespace listener {

// No request arrived before the request wait ended (answered with 500).
extern const support::Error ErrRequestNotReceived;
// The request's path matches no route (answered with 404).
extern const support::Error ErrInvalidPluginPath;

class Server {
 public:
  // `routes` are registered in order (the first matching template wins).
  // The request wait is 1000 × requestTimeout. In the process the streams
  // are standard input and output.
  Server(std::vector<protocol::Route> routes, std::chrono::nanoseconds requestTimeout,
         std::shared_ptr<protocol::Reader> reader, std::shared_ptr<protocol::Writer> writer,
         logging::Logger& log);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves one request and returns. The request is read on the calling
  // thread, the reader bounded by the wait's deadline (Reader::ReadBy): a
  // read that fails once the deadline has passed is the time-out.
  void Process();

 private:
  void registerRoutes();
  void handleRequest();
  // Reads the request; a failure is answered here (nullopt).
  std::optional<protocol::Request> receiveRequest(std::chrono::steady_clock::time_point deadline);
  void sendErrorResponse(protocol::ResponseStatus status, const support::Error& err);
  void sendTimeout();

  std::shared_ptr<protocol::Server> server;
  std::vector<protocol::Route> routes_;
  std::chrono::nanoseconds requestTimeout_;
  std::shared_ptr<protocol::Reader> reader_;
  std::shared_ptr<protocol::Writer> writer_;
  logging::Logger& log_;
};

// The request wait: 1000 × requestTimeout, zero for a negative value, and
// saturated instead of overflowing.
std::chrono::nanoseconds RequestWait(std::chrono::nanoseconds requestTimeout);

}  // namespace listener

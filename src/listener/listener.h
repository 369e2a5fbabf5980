#pragma once
// Serves the one request of the process: reads it under a time limit, runs
// the handler of the matching route and writes exactly one response.

#include <chrono>
#include <memory>
#include <thread>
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
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves one request and returns. After a time-out the reading task may
  // still be blocked on its stream; it is not waited for and stays silent.
  // Otherwise it has ended before Process returns.
  void Process();

 private:
  struct State;

  void registerRoutes();
  void handleRequest();
  static void receiveRequest(const std::shared_ptr<State>& st);
  void sendErrorResponse(protocol::ResponseStatus status, const support::Error& err);

  std::shared_ptr<protocol::Server> server;
  std::vector<protocol::Route> routes_;
  std::chrono::nanoseconds requestTimeout_;
  std::shared_ptr<protocol::Reader> reader_;
  std::shared_ptr<protocol::Writer> writer_;
  logging::Logger& log_;
  // Shared with the reading task, which may outlive this object.
  std::shared_ptr<State> state_;
  std::thread reading_;
};

// The request wait: 1000 × requestTimeout, zero for a negative value, and
// saturated instead of overflowing.
std::chrono::nanoseconds RequestWait(std::chrono::nanoseconds requestTimeout);

}  // namespace listener

#pragma once
// Serves the one request of the process: reads it under a time limit, runs
// the handler of the matching route and writes exactly one response.

#include <chrono>
#include <memory>
#include <optional>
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

  // Serves one request and returns. A reader that can bound its waiting
  // (standard input on POSIX) is read on the calling thread; any other on a
  // reading task of its own. After a time-out that task may still be blocked
  // on its stream; it is not waited for and stays silent. Otherwise it has
  // ended before Process returns.
  void Process();

 private:
  struct State;

  void registerRoutes();
  void handleRequest();
  // Reads the request and hands it (or the failure, answered) to the main
  // task. With `deadline` (read on the main task): a failure once it has
  // passed is left to the time-out's answer.
  static void receiveRequest(const std::shared_ptr<State>& st,
                             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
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

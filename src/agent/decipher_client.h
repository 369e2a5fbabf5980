#pragma once
// Client of the agent's decipher service: one HTTP/1.1 exchange over the
// agent's local pipe per call.

#include <chrono>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "namedpipes/pipe.h"
#include "protocol/model.h"
#include "support/action_deadline.h"
#include "support/error.h"

namespace agent {

class DecipherClient {
 public:
  virtual ~DecipherClient() = default;
  // POSTs `body` to `path` and returns the service's response whatever its
  // status; judging the status is the caller's business.
  virtual support::Result<protocol::Response> SendAndRecv(std::string_view path,
                                                          std::string_view body) = 0;
};

// Built once per process and never changed afterwards; calls from several
// threads are fine (each owns its connection).
class PipeDecipherClient final : public DecipherClient {
 public:
  // `deadline`: the operator's bound on the action, which ends the dial and
  // the exchange (null: none; the dial still has its ttl).
  PipeDecipherClient(std::string pipeName, std::string brokerPath, std::string userAgent, bool dataPersist,
         std::chrono::nanoseconds ttl, logging::Logger& log,
         namedpipes::ClientPipe& pipes = namedpipes::GetPipeClient(),
         const support::ActionDeadline* deadline = nullptr)
      : pipeName_(std::move(pipeName)),
        brokerPath_(std::move(brokerPath)),
        userAgent_(std::move(userAgent)),
        dataPersist_(dataPersist),
        ttl_(ttl),
        log_(log),
        pipes_(pipes),
        deadline_(deadline) {}

  // Dials the pipe within the ttl, sends one request carrying the
  // "User-Agent", "Kestrom-Plugin-Broker-Path" and
  // "Kestrom-Plugin-Persist-Data" headers, reads one response and closes the
  // pipe. A close failure is logged, never returned. Past the action's
  // bound, whatever it waits for fails with "timed out after D".
  support::Result<protocol::Response> SendAndRecv(std::string_view path,
                                                  std::string_view body) override;

 private:
  const std::string pipeName_;
  const std::string brokerPath_;
  const std::string userAgent_;
  const bool dataPersist_;
  const std::chrono::nanoseconds ttl_;
  logging::Logger& log_;
  namedpipes::ClientPipe& pipes_;
  const support::ActionDeadline* deadline_;
};

}  // namespace agent

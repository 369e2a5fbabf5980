#pragma once
// What every action shares: the answer to the agent, the trace prefix, the
// first steps of a request and the hand-over of an outcome to the reporting
// task.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "handlers/collaborators.h"
#include "handlers/payload.h"
#include "protocol/model.h"
#include "reporting/client.h"
#include "support/error.h"
#include "support/gotext.h"
#include "tarnwell.pb.h"

namespace handlers {

// How the agent's answer reads: 0 taken up (200 with the action name), 1 a
// failure on the plugin's side (500), anything else bad input (400). Only
// the success answer echoes the request id.
inline constexpr int kOutcomeOK = 0;
inline constexpr int kOutcomeFailed = 1;
inline constexpr int kOutcomeBadInput = 2;

protocol::Response AgentResponse(int outcome, std::string_view body, std::string_view requestID,
                                 const support::Error& err, std::string_view brokerPath);

// "[ACTION] TRACE_ID: \"session id\"".
std::string TracePrefix(std::string_view action, std::string_view sessionID);

// The second "_"-separated piece of a session id, or "" when it has none.
std::string LogTransactionID(std::string_view sessionID);

// An outcome report for the reporting service.
tarnwell::Error Outcome(tarnwell::Errors code, std::string description);

// Runs a function when the scope ends: the steps bound to a handler's way
// out run in the reverse order of binding, on every return.
template <class F>
class Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  ~Defer() { f_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F f_;
};

inline std::chrono::nanoseconds Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::steady_clock::now() - t;
}

// The first steps of every action: the opening log line, the request id, the
// success answer held for the end, and the decoded payload. When decoding
// fails, `answer` is already the 400 answer and Decode returns false.
template <class Payload>
struct Begun {
  Payload payload;
  std::string requestID;
  protocol::Response success;
  protocol::Response answer;  // the 400 answer when decoding failed
};

template <class Payload>
bool Begin(const Collaborators& with, std::string_view action, protocol::Request& req, Begun<Payload>& out) {
  with.log.Infof("requested {} action", support::Quote(action));
  out.requestID = req.Headers.GetKeyValue(protocol::HeaderRequestID);
  out.success = AgentResponse(kOutcomeOK, action, out.requestID, {}, with.config.AgentPath.Data);
  support::Error err;
  if (auto body = req.ReadBody()) {
    err = UnmarshalBase64JSON(*body, out.payload);
  } else {
    err = body.error();
  }
  if (!err) return true;
  const auto failed = support::Error::Format("failed to parse Base64 body, action: {}: {}", support::Quote(action), err);
  with.log.Error(failed.message());
  out.answer = AgentResponse(kOutcomeBadInput, action, out.requestID, failed, with.config.AgentPath.Data);
  return false;
}

// Opens the reporting service for this request; on failure logs the text and
// returns the 500 answer instead.
struct Opened {
  std::unique_ptr<reporting::Client> client;
  support::Error err;  // the failure's text, as sent to the agent
  protocol::Response answer;
};
Opened OpenReporting(const Collaborators& with, std::string_view action, std::string_view trace,
                     std::string_view requestID);

}  // namespace handlers

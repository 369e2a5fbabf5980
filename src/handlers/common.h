#pragma once
// What every action shares: the answer to the agent, the trace prefix, the
// first steps of a request, and the reports of settings that cannot be used.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "encryption/decipher.h"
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

// The transaction a session id names (forwarded address, "_", transaction):
// its second "_"-separated piece, or "" when it has none. The SQL action's
// log lines carry it.
std::string SessionTransaction(std::string_view sessionID);

// An outcome report for the reporting service.
tarnwell::Error Outcome(tarnwell::Errors code, std::string description);

inline std::chrono::nanoseconds Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::steady_clock::now() - t;
}

// A request past its first steps: the decoded payload, the request id and
// the success answer held for the end.
template <class Payload>
struct Begun {
  Payload payload;
  std::string requestID;
  protocol::Response success;
};

// The first steps of every action: the opening log line, the request id,
// the success answer, and the decoded payload; or the 400 answer when the
// payload does not decode (the failure logged).
template <class Payload>
std::expected<Begun<Payload>, protocol::Response> Begin(const Collaborators& with, std::string_view action,
                                                        protocol::Request& req) {
  // The request has been read: the action's bound counts from here.
  with.deadline.Start();
  with.log.Infof("requested {} action", support::Quote(action));
  Begun<Payload> b;
  b.requestID = req.Headers.GetKeyValue(protocol::HeaderRequestID);
  b.success = AgentResponse(kOutcomeOK, action, b.requestID, {}, with.config.AgentPath.Data);
  support::Error err;
  if (auto body = req.ReadBody()) {
    err = UnmarshalBase64JSON(*body, b.payload);
  } else {
    err = body.error();
  }
  if (!err) return b;
  const auto failed = support::Error::Format("failed to parse Base64 body, action: {}: {}", support::Quote(action), err);
  with.log.Error(failed.message());
  return std::unexpected(AgentResponse(kOutcomeBadInput, action, b.requestID, failed, with.config.AgentPath.Data));
}

// The reporting service could not be opened: why (as the agent is told),
// and the 500 answer.
struct Unreachable {
  support::Error err;
  protocol::Response answer;
};

// Opens the reporting service for this request; on failure logs the text
// and gives the 500 answer instead.
std::expected<std::unique_ptr<reporting::Client>, Unreachable> OpenReporting(const Collaborators& with,
                                                                             std::string_view action,
                                                                             std::string_view trace,
                                                                             std::string_view requestID);

// A request past its opening steps: begun, and the reporting service open.
template <class Payload>
struct Opened {
  Begun<Payload> begun;
  std::string trace;
  std::unique_ptr<reporting::Client> client;
};

// The opening steps of an action that answers through the reporting
// service: the first steps (Begin), the opening log line (the trace and
// `opening(payload)`), then the reporting service opened; or the answer
// when the payload does not decode or the service cannot be opened.
template <class Payload, class Opening>
std::expected<Opened<Payload>, protocol::Response> BeginReporting(const Collaborators& with,
                                                                  std::string_view action, protocol::Request& req,
                                                                  Opening opening) {
  auto begun = Begin<Payload>(with, action, req);
  if (!begun) return std::unexpected(std::move(begun.error()));
  std::string trace = TracePrefix(action, begun->payload.SessionID);
  with.log.Infof("{}{}", trace, opening(begun->payload));
  auto client = OpenReporting(with, action, trace, begun->requestID);
  if (!client) return std::unexpected(std::move(client.error().answer));
  return Opened<Payload>{std::move(*begun), std::move(trace), std::move(*client)};
}

// Settings that could not be decrypted or read: a key the agent could not
// decrypt is reported as DECRYPTION_ERROR, anything else as
// CONFIGURATION_ERROR with its text; then logged ("failed to decrypt
// configuration" and the cause, joined by `joiner`).
template <class Report>
void ReportUnusableSettings(Report&& report, logging::Logger& log, std::string_view trace, const support::Error& err,
                            std::string_view joiner) {
  if (err.Is(encryption::ErrDecryption)) {
    report(tarnwell::DECRYPTION_ERROR, "decryption error");
    log.Errorf("{}, decryption error: {}", trace, err);
  } else {
    report(tarnwell::CONFIGURATION_ERROR, err.message());
    log.Errorf("{}, failed to decrypt configuration{}{}", trace, joiner, err);
  }
}

// An action whose outcome is one report (the connection tests and the
// service changes): the opening steps (BeginReporting), then `work(payload,
// trace, report)`, which reports its outcome once through `report(code,
// description)`. The report's own failure is logged last, as
// "TRACE{waitJoiner}ERROR", after whatever `work` logged.
template <class Payload, class Opening, class Work>
protocol::Response OneReport(const Collaborators& with, std::string_view action, protocol::Request& req,
                             reporting::OutcomeMethod method, Opening opening, std::string_view waitJoiner, Work work) {
  auto opened = BeginReporting<Payload>(with, action, req, opening);
  if (!opened) return std::move(opened.error());
  const Payload& p = opened->begun.payload;
  const std::string& trace = opened->trace;
  support::Error failed;
  auto report = [&](tarnwell::Errors code, std::string description) {
    failed = opened->client->Report(reporting::SessionCtx(p.SessionID), method, Outcome(code, std::move(description)));
  };
  work(p, trace, report);
  if (failed) with.log.Errorf("{}{}{}", trace, waitJoiner, failed);
  return std::move(opened->begun.success);
}

}  // namespace handlers

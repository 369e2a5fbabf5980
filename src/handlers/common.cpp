#include "handlers/common.h"

#include <fmt/format.h>

namespace handlers {

protocol::Response AgentResponse(int outcome, std::string_view body, std::string_view requestID,
                                 const support::Error& err, std::string_view brokerPath) {
  switch (outcome) {
    case kOutcomeOK:
      return protocol::CreateSuccessResponse(std::string(body), brokerPath, "true", 200, requestID);
    case kOutcomeFailed:
      return protocol::CreateErrorResponse(500, brokerPath, err);
    default:
      return protocol::CreateErrorResponse(400, brokerPath, err);
  }
}

std::string TracePrefix(std::string_view action, std::string_view sessionID) {
  return fmt::format("[{}] TRACE_ID: {}", action, support::Quote(sessionID));
}

std::string SessionTransaction(std::string_view sessionID) {
  const auto first = sessionID.find('_');
  if (first == std::string_view::npos) return {};
  const std::string_view rest = sessionID.substr(first + 1);
  return std::string(rest.substr(0, rest.find('_')));
}

tarnwell::Error Outcome(tarnwell::Errors code, std::string description) {
  tarnwell::Error e;
  e.set_err(code);
  e.set_description(std::move(description));
  return e;
}

std::expected<std::unique_ptr<reporting::Client>, Unreachable> OpenReporting(const Collaborators& with,
                                                                             std::string_view action,
                                                                             std::string_view trace,
                                                                             std::string_view requestID) {
  auto client = with.reporting.Open();
  if (client) return std::move(*client);
  auto err = support::Error::Format("{}, failed to connect to gRPC server: {}", trace, client.error());
  with.log.Error(err.message());
  // The answer is built while err still holds its text; err is moved away only in the return
  // below.
  auto answer = AgentResponse(kOutcomeFailed, action, requestID, err, with.config.AgentPath.Data);
  return std::unexpected(Unreachable{std::move(err), std::move(answer)});
}

}  // namespace handlers

/*
 * Reads query log records into the pipe while a reporting stream opened on that same pipe carries
 * them off. The stream is opened first, then the log is read, and Finish comes last. Once the
 * reporting service is open the agent gets the success answer, and later failures go to the stream
 * or the log.
 */
#include "handlers/read_log.h"

#include "handlers/common.h"

namespace handlers {

protocol::Response ReadLogHandler::HandleReadLog(protocol::Request& req) {
  constexpr std::string_view kAction = "READ_LOG";
  auto begun = Begin<ReadLogPayload>(with_, kAction, req);
  if (!begun) return std::move(begun.error());
  const ReadLogPayload& p = begun->payload;
  auto& log = with_.log;
  const std::string trace = TracePrefix(kAction, p.SessionID);
  log.Infof("{}, count: {}", trace, p.Count);
  auto client = OpenReporting(with_, kAction, trace, begun->requestID);
  if (!client) return std::move(client.error().answer);

  auto stream = (*client)->ReadLog(reporting::SessionCtx(p.SessionID), with_.pipe);
  if (support::Error err = with_.queryLog.Read(p.Count, with_.pipe)) {
    const auto failed = support::Error::Format("{}, failed to read logs, {}", trace, err);
    log.Error(failed.message());
    stream->SendError(Outcome(tarnwell::INTERNAL_ERROR, failed.message()));
  } else {
    log.Infof("{}, DONE. OK", trace);
  }
  // Runs after a failed read too, so the error sent above is also followed by Finish.
  if (support::Error err = stream->Finish()) log.Errorf("{}, failed to send msg, {}", trace, err);
  return std::move(begun->success);
}

}  // namespace handlers

#include "handlers/read_log.h"

#include "handlers/common.h"

namespace handlers {

support::Result<protocol::Response> ReadLogHandler::HandleReadLog(protocol::Request& req) {
  constexpr std::string_view kAction = "READ_LOG";
  Begun<ReadLogPayload> b;
  if (!Begin(with_, kAction, req, b)) return b.answer;
  const ReadLogPayload& p = b.payload;
  auto& log = with_.log;
  const std::string trace = TracePrefix(kAction, p.SessionID);
  log.Infof("{}, count: {}", trace, p.Count);

  Opened opened = OpenReporting(with_, kAction, trace, b.requestID);
  if (!opened.client) return opened.answer;
  pipeline::Pipe pipe = with_.pipe;
  reporting::ErrorQueues q = opened.client->ReadLog(reporting::SessionCtx(p.SessionID), pipe);
  Defer waitForStream([&] {
    if (support::Error err = reporting::Wait(q.result)) log.Errorf("{}, failed to send msg, {}", trace, err);
  });

  if (support::Error err = with_.queryLog.Read(p.Count, pipe)) {
    const auto failed = support::Error::Format("{}, failed to read logs, {}", trace, err);
    log.Error(failed.message());
    // The input stays open until the report is handed over (or dropped
    // because the stream has already ended): a closed input would let the
    // stream finish without it.
    (void)q.errors.send(Outcome(tarnwell::INTERNAL_ERROR, failed.message()), pipe.Done());
    pipe.CloseIn();
    return b.success;
  }
  log.Infof("{}, DONE. OK", trace);
  return b.success;
}

}  // namespace handlers

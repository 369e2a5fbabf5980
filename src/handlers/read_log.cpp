#include "handlers/read_log.h"

#include <fmt/format.h>

#include "handlers/common.h"

namespace handlers {

protocol::Response ReadLogHandler::HandleReadLog(protocol::Request& req) {
  constexpr std::string_view kAction = "READ_LOG";
  auto opened = BeginReporting<ReadLogPayload>(
      with_, kAction, req, [](const ReadLogPayload& p) { return fmt::format(", count: {}", p.Count); });
  if (!opened) return std::move(opened.error());
  const ReadLogPayload& p = opened->begun.payload;
  const std::string& trace = opened->trace;
  auto& log = with_.log;

  auto stream = opened->client->ReadLog(reporting::SessionCtx(p.SessionID), with_.pipe);
  if (support::Error err = with_.queryLog.Read(p.Count, with_.pipe)) {
    const auto failed = support::Error::Format("{}, failed to read logs, {}", trace, err);
    log.Error(failed.message());
    stream->SendError(Outcome(tarnwell::INTERNAL_ERROR, failed.message()));
  } else {
    log.Infof("{}, DONE. OK", trace);
  }
  if (support::Error err = stream->Finish()) log.Errorf("{}, failed to send msg, {}", trace, err);
  return std::move(opened->begun.success);
}

}  // namespace handlers

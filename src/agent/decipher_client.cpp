#include "agent/decipher_client.h"

#include "protocol/headers.h"
#include "protocol/http/client.h"

namespace agent {

support::Result<protocol::Response> PipeDecipherClient::SendAndRecv(std::string_view path,
                                                        std::string_view body) {
  // The ttl bounds the dial; the action's bound, when one is set, the dial
  // and the whole exchange. A wait it ended reads as its time-out.
  const bool bounded = deadline_ && deadline_->Bounded();
  auto ttl = ttl_;
  if (bounded) {
    const auto left = deadline_->When() - support::ActionDeadline::Clock::now();
    if (left <= decltype(left)::zero()) return support::Fail(deadline_->TimedOut());
    ttl = std::min<std::chrono::nanoseconds>(ttl, left);
  }
  const auto timedOut = [&](support::Error err) {
    return bounded && deadline_->Passed() ? deadline_->TimedOut() : err;
  };
  auto dialled = pipes_.DialPipe(pipeName_, ttl);
  if (!dialled) return support::Fail(timedOut(dialled.error()));
  namedpipes::Conn& conn = **dialled;
  if (bounded) (void)conn.SetDeadline(deadline_->When());
  auto closePipe = [&] {
    if (auto err = conn.Close()) {
      log_.Errorf("failed to close agentCoreNamedPipe '{}': {}", pipeName_, err);
    }
  };

  protocol::Request request;
  request.Path = std::string(path);
  request.Body = std::string(body);
  request.Headers.SetKeyValue(protocol::HeaderUserAgent, userAgent_);
  request.Headers.SetKeyValue(protocol::HeaderBrokerPath, brokerPath_);
  request.Headers.SetKeyValue(protocol::HeaderPersistData, dataPersist_ ? "true" : "false");

  protocol::http::HttpClient client(conn, conn);
  if (auto err = client.SendRequest(request)) {
    closePipe();
    return support::Fail(timedOut(err));
  }
  auto received = client.ReceiveResponse();
  if (!received) {
    closePipe();
    return support::Fail(timedOut(received.error()));
  }
  auto complete = std::move(*received).Complete();
  closePipe();
  if (!complete) return support::Fail(timedOut(complete.error()));
  return complete;
}

}  // namespace agent

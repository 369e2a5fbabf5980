/*
 * Runs one request and one response over a freshly dialled pipe; a failure to dial, send or
 * receive becomes the call's error, while a failed close reaches nothing but the log.
 */
#include "agent/decipher_client.h"

#include "protocol/headers.h"
#include "protocol/http/client.h"

namespace agent {

support::Result<protocol::Response> PipeDecipherClient::SendAndRecv(std::string_view path,
                                                        std::string_view body) {
  auto dialled = pipes_.DialPipe(pipeName_, ttl_);
  if (!dialled) return support::Fail(dialled.error());
  // Refers into `dialled`, which must therefore outlive every use of the connection, the close
  // included.
  namedpipes::Conn& conn = **dialled;
  // Each return after a successful dial must run this exactly once, so a new early exit has to
  // call it too.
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
    return support::Fail(err);
  }
  auto received = client.ReceiveResponse();
  closePipe();
  if (!received) return support::Fail(received.error());
  return std::move(*received).Complete();
}

}  // namespace agent

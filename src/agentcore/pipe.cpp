/*
 * Sends one request over a freshly dialled named pipe and returns the reply. The path and body go
 * into a protocol request with three headers taken from the object's settings, and an HTTP client
 * uses the connection for both directions. Each call dials and closes its own connection.
 */
#include "agentcore/pipe.h"

#include "plugin/protocol/headers.h"
#include "plugin/protocol/http/client.h"

namespace agentcore {

support::Result<protocol::Response> acPipe::SendAndRecv(std::string_view path,
                                                        std::string_view body) {
  auto dialled = pipes_.DialPipe(pipeName_, ttl_);
  if (!dialled) return support::Fail(dialled.error());
  // A reference into the dial result, so dialled has to stay in scope until closePipe has run.
  namedpipes::Conn& conn = **dialled;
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

  protocol::http::clientHTTP client(conn, conn);
  if (auto err = client.SendRequest(request)) {
    closePipe();
    return support::Fail(err);
  }
  auto [response, err] = client.ReceiveResponse();
  // Closed before err is looked at, so a failed receive releases the pipe too. A close failure is
  // only logged and does not change the result.
  closePipe();
  if (err) return support::Fail(err);
  return std::move(response);
}

}  // namespace agentcore

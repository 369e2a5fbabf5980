#pragma once
// The calling side of the plugin protocol: one POST out, one response in.
// Used for the decipher exchange, where both streams are one pipe connection.

#include <string>
#include <utility>

#include "protocol/model.h"
#include "protocol/stream.h"
#include "support/error.h"

namespace protocol::http {

// The outgoing request in wire form: everything up to and including the
// empty line, then the body bytes (already framed).
struct HTTPRequest {
  std::string Head;
  std::string Body;
};

// Builds the wire form of `request`: "POST <Path> HTTP/1.1", an empty "Host",
// "User-Agent" when set, Content-Length for a non-empty body or else chunked
// coding with only the final chunk, the remaining headers sorted by name.
// Fails for a target that would break the request line.
support::Result<HTTPRequest> CreateHTTPRequest(const Request& request);

// The streams are borrowed: the caller keeps them alive for the exchange.
class HttpClient final : public Client {
 public:
  HttpClient(Writer& requestStream, Reader& responseStream)
      : writer_(requestStream), reader_(responseStream) {}

  // Sends through one 4096-byte buffer, so a request of up to 4096 bytes
  // reaches the stream in a single Write.
  support::Error SendRequest(const Request& request) override;
  // Reads the status line, headers and the whole body.
  support::Result<ReceivedResponse> ReceiveResponse() override;

 private:
  Writer& writer_;
  Reader& reader_;
};

}  // namespace protocol::http

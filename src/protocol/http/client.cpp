/*
 * Turns a Request into HTTP/1.1 bytes, sends them through a buffered writer and leaves parsing of
 * the answer to ReadResponse. The whole wire form is built before the first byte is written, so a
 * refused target leaves the stream untouched.
 */
#include "protocol/http/client.h"

#include <algorithm>

#include "protocol/http/raw.h"
#include "support/gotext.h"

namespace protocol::http {

support::Result<HTTPRequest> CreateHTTPRequest(const Request& request) {
  std::string target = request.Path.empty() ? std::string("/") : request.Path;
  // Blanks or control bytes in the target would split the request line.
  if (std::any_of(target.begin(), target.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      })) {
    return support::Fail(support::Error::Format("invalid request target {}", support::Quote(target)));
  }

  HTTPRequest out;
  std::string& h = out.Head;
  h += "POST ";
  h += target;
  h += " HTTP/1.1\r\nHost: \r\n";
  const std::string ua = CleanHeaderValue(request.Headers.GetKeyValue(HeaderUserAgent));
  if (!ua.empty()) {
    h += "User-Agent: ";
    h += ua;
    h += "\r\n";
  }
  if (!request.Body.empty()) {
    h += "Content-Length: ";
    h += std::to_string(request.Body.size());
    h += "\r\n";
    out.Body = request.Body;
  } else {
    h += "Transfer-Encoding: chunked\r\n";
    // An empty body is the last chunk, of size 0, and the empty line that ends the message.
    out.Body = "0\r\n\r\n";
  }
  // The lines above already settle these names, and a second length or coding from the map could
  // contradict the framing.
  AppendHeaderLines(h, request.Headers,
                    {"Host", "User-Agent", "Content-Length", "Transfer-Encoding", "Trailer"});
  h += "\r\n";
  return out;
}

support::Error HttpClient::SendRequest(const Request& request) {
  auto wire = CreateHTTPRequest(request);
  if (!wire) return wire.error();
  BufWriter bw(writer_);
  // Write returns nothing: the first failure stays in the writer until Flush reports it.
  bw.Write(wire->Head);
  bw.Write(wire->Body);
  return bw.Flush();
}

support::Result<ReceivedResponse> HttpClient::ReceiveResponse() { return ReadResponse(reader_); }

}  // namespace protocol::http

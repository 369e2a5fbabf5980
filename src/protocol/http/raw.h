#pragma once
// HTTP/1.1 wire pieces shared by the server and the client: header name
// canonicalisation, status texts, header line writing, a write buffer and
// the message readers over a protocol::Reader.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/model.h"
#include "protocol/stream.h"
#include "support/error.h"

namespace protocol::http {

// Both directions read and write through blocks of this size.
inline constexpr std::size_t kBufferSize = 4096;

// Limits far above anything real (a request carries one SQL text or one
// sealed setting; a response from the decipher service one key), so that a
// runaway peer ends in a clear error instead of exhausting memory.
inline constexpr std::size_t kMaxHeadBytes = std::size_t{1} << 20;           // 1 MiB
inline constexpr std::size_t kMaxRequestBodyBytes = std::size_t{32} << 20;   // 32 MiB
inline constexpr std::size_t kMaxResponseBodyBytes = std::size_t{1} << 20;   // 1 MiB

// The canonical form of a header name: first letter and each letter after a
// dash upper case, the other letters lower case ("x-request-id" →
// "X-Request-Id"). A name holding a space or any byte that is not a token
// character is returned unchanged.
std::string CanonicalMIMEHeaderKey(std::string_view name);

// True for a non-empty name made only of token characters.
bool ValidHeaderFieldName(std::string_view name);

// The standard reason phrase, or "" for an unknown code.
std::string_view StatusText(int code);

// Appends one "Name: value\r\n" line per value, in ascending byte order of
// the names, skipping the names in `exclude` and names that are not valid
// tokens (they would break the framing). Line breaks inside a value become
// spaces and surrounding blanks are trimmed.
void AppendHeaderLines(std::string& out, const Headers& headers,
                       std::initializer_list<std::string_view> exclude);

// Line breaks → spaces, then leading/trailing blanks removed.
std::string CleanHeaderValue(std::string_view value);

// Buffers writes into blocks of kBufferSize. Like a buffered stream writer:
// small pieces are gathered, a piece larger than the free room fills the
// buffer first, and a large piece meeting an empty buffer goes out directly.
// The first write error sticks.
class BufWriter {
 public:
  explicit BufWriter(Writer& w) : w_(w) { buf_.reserve(kBufferSize); }
  void Write(std::string_view data);
  support::Error Flush();
  support::Error error() const { return err_; }

 private:
  Writer& w_;
  std::string buf_;
  support::Error err_;
};

// Reads one request: head, then the body framed by Content-Length or chunked
// coding (empty without either). Fails on a read or syntax error in the head
// ("EOF" when the stream ends before any byte), and on a body over
// kMaxRequestBodyBytes, whether its Content-Length claims more or its chunks
// add up to more ("request body too large (over 33554432 bytes)"; reading
// stops at the chunk that would pass the limit). Any other failure inside
// the body does not fail the call: it is kept in Request::BodyError with the
// bytes read so far. Names are canonical; "Host" is dropped. Route and
// PathParams are left for the caller.
support::Result<Request> ReadRequest(Reader& r);

// Reads one response: head, then the body framed by Content-Length, chunked
// coding or the end of the stream. A failure in the head fails the call; a
// failure inside the body is kept in BodyError with the response built so far.
support::Result<ReceivedResponse> ReadResponse(Reader& r);

}  // namespace protocol::http

#include "protocol/http/raw.h"

#include "support/gotext.h"
#include "support/wipe.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>

#include <boost/beast/core/error.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace protocol::http {
namespace bhttp = boost::beast::http;

namespace {

bool IsTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::string ToStd(boost::beast::string_view s) { return std::string(s.data(), s.size()); }

}  // namespace

bool ValidHeaderFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return IsTokenByte(static_cast<unsigned char>(c)); });
}

std::string CanonicalMIMEHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : name) {
    if (!IsTokenByte(static_cast<unsigned char>(c))) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - ('a' - 'A'));
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
    upper = c == '-';
  }
  return out;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string CleanHeaderValue(std::string_view value) {
  std::string v(value);
  std::replace(v.begin(), v.end(), '\r', ' ');
  std::replace(v.begin(), v.end(), '\n', ' ');
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  auto b = std::find_if_not(v.begin(), v.end(), blank);
  auto e = std::find_if_not(v.rbegin(), std::make_reverse_iterator(b), blank).base();
  return std::string(b, e);
}

void AppendHeaderLines(std::string& out, const Headers& headers,
                       std::initializer_list<std::string_view> exclude) {
  for (const auto& [name, values] : headers) {
    if (std::find(exclude.begin(), exclude.end(), name) != exclude.end()) continue;
    if (!ValidHeaderFieldName(name)) continue;
    for (const auto& v : values) {
      out += name;
      out += ": ";
      out += CleanHeaderValue(v);
      out += "\r\n";
    }
  }
}

void BufWriter::Write(std::string_view data) {
  while (!err_ && data.size() > kBufferSize - buf_.size()) {
    if (buf_.empty()) {
      // Nothing gathered: hand the large piece over directly.
      auto n = w_.Write(std::span<const char>(data.data(), data.size()));
      if (!n) err_ = n.error();
      return;
    }
    const std::size_t room = kBufferSize - buf_.size();
    buf_.append(data.substr(0, room));
    data.remove_prefix(room);
    (void)Flush();  // a failure is kept in err_, which ends the loop
  }
  if (err_) return;
  buf_.append(data);
}

support::Error BufWriter::Flush() {
  if (err_ || buf_.empty()) return err_;
  auto n = w_.Write(std::span<const char>(buf_.data(), buf_.size()));
  if (!n) err_ = n.error();
  buf_.clear();
  return err_;
}

namespace {

const support::Error ErrEOF = support::Error::New("EOF");
const support::Error ErrUnexpectedEOF = support::Error::New("unexpected EOF");

// The first line of what has been received, without its line end.
std::string FirstLine(std::string_view buf) {
  auto nl = buf.find('\n');
  std::string_view line = buf.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

support::Error HeadError(const boost::beast::error_code& ec, bool isRequest,
                         std::string_view received) {
  using E = bhttp::error;
  if (ec == E::bad_method || ec == E::bad_target || ec == E::bad_version ||
      ec == E::bad_status || ec == E::bad_reason) {
    return support::Error::Format("malformed HTTP {} {}", isRequest ? "request" : "response",
                                  support::Quote(FirstLine(received)));
  }
  if (ec == E::bad_field || ec == E::bad_value || ec == E::bad_obs_fold ||
      ec == E::bad_line_ending) {
    return support::Error::Format("malformed MIME header: {}", ec.message());
  }
  if (ec == E::bad_content_length) return support::Error::New("bad Content-Length");
  if (ec == E::bad_transfer_encoding) return support::Error::New("bad Transfer-Encoding");
  if (ec == E::header_limit) return support::Error::New("message header too large");
  return support::Error::New(ec.message());
}

// A request body over the limit, however it was framed: the whole request
// fails, as one whose Content-Length claims too much does.
const support::Error ErrRequestBodyTooLarge =
    support::Error::Format("request body too large (over {} bytes)", kMaxRequestBodyBytes);

support::Error BodyErrorOf(const boost::beast::error_code& ec, bool isRequest) {
  using E = bhttp::error;
  if (ec == E::partial_message) return ErrUnexpectedEOF;
  if (ec == E::body_limit) {
    if (isRequest) return ErrRequestBodyTooLarge;
    return support::Error::Format("response body too large (over {} bytes)", kMaxResponseBodyBytes);
  }
  if (ec == E::bad_chunk || ec == E::bad_chunk_extension) {
    return support::Error::New("malformed chunked encoding");
  }
  return support::Error::New(ec.message());
}

// Beast wants CR LF line ends; peers that end head lines with a bare LF are
// accepted (as Go's reader does) by adding the CR before parsing. Only the
// head is touched: the scan stops after the first empty line. `from` is how
// far the buffer has been looked at, so each byte is scanned once.
void NormalizeHeadLineEnds(support::WipingString& buf, std::size_t& from, bool& headEnded) {
  if (headEnded || from >= buf.size()) return;
  if (buf.find('\n', from) == std::string::npos) {
    from = buf.size();
    return;
  }
  support::WipingString tail;
  tail.reserve(buf.size() - from + 64);
  // The k-th character before the end of what is normalised so far.
  const auto back = [&](std::size_t k) -> char {
    if (k <= tail.size()) return tail[tail.size() - k];
    k -= tail.size();
    return k <= from ? buf[from - k] : '\0';
  };
  std::size_t i = from;
  for (; i < buf.size(); ++i) {
    const char c = buf[i];
    if (c != '\n') {
      tail += c;
      continue;
    }
    const bool hadCR = back(1) == '\r';
    const bool emptyLine = hadCR ? back(2) == '\n' : back(1) == '\n';
    if (!hadCR) tail += '\r';
    tail += '\n';
    if (emptyLine) {
      headEnded = true;
      ++i;
      break;
    }
  }
  tail.append(buf, i, std::string::npos);
  const std::size_t scanned = from + (tail.size() - (buf.size() - i));
  buf.replace(from, std::string::npos, tail);
  from = scanned;
}

// Runs a Beast parser over the stream until the message is complete. Returns
// the failure, if any; whether it came in the head or the body is read from
// the parser afterwards.
template <class Parser>
support::Error Parse(Reader& r, Parser& p, bool isRequest) {
  // Received, not yet consumed (Beast wants a whole head at once). A
  // response may carry a key: every buffer it leaves behind is wiped.
  support::WipingString buf;
  std::size_t start = 0;
  std::size_t total = 0;
  std::size_t normalized = 0;  // head bytes already checked for bare LFs
  bool headEnded = false;      // the head's empty line has been received
  bool lineFed = false;        // Beast has been given the whole start line
  bool ended = false;          // the stream has ended
  while (!p.is_done()) {
    // Beast checks as much of the head as its first piece holds, looking a
    // few bytes ahead in a short start line, and afterwards waits for the
    // head's end. So that the outcome and its text do not depend on how the
    // bytes arrived, it gets exactly the start line first (checked at once,
    // as Go's reader does), then exactly the rest of the head, and the
    // remaining bytes only after that (or when the stream ends).
    std::size_t avail = buf.size() - start;
    bool wholeHead = false;
    if (!p.is_header_done() && !ended) {
      const auto nl = buf.find('\n', start);
      if (!lineFed && nl != std::string::npos) {
        avail = nl + 1 - start;
        lineFed = true;
      } else if (lineFed && headEnded) {
        avail = normalized - start;
        wholeHead = true;
      } else {
        avail = 0;
      }
    }
    if (avail > 0) {
      boost::beast::error_code ec;
      const std::size_t n = p.put(boost::asio::const_buffer(buf.data() + start, avail), ec);
      start += n;
      if (ec && ec != bhttp::error::need_more) {
        if (ec == bhttp::error::body_limit || p.is_header_done()) return BodyErrorOf(ec, isRequest);
        return HeadError(ec, isRequest, buf);
      }
      if (!ec && n > 0) continue;
      // Beast wants more of a head that is complete: its start line is cut short.
      if (wholeHead && !p.is_header_done()) return HeadError(bhttp::error::bad_version, isRequest, buf);
      if (lineFed && !wholeHead && headEnded && !p.is_header_done()) continue;  // the head is here too
    }
    if (ended) {
      boost::beast::error_code ec;
      p.put_eof(ec);
      if (ec) return p.is_header_done() ? BodyErrorOf(ec, isRequest) : ErrUnexpectedEOF;
      break;
    }
    // The head stays whole in the buffer until Beast has read all of it:
    // the line-end scan and the error texts look back into it.
    if (start > 0 && p.is_header_done()) {
      buf.erase(0, start);
      normalized = normalized > start ? normalized - start : 0;
      start = 0;
    }
    const std::size_t old = buf.size();
    buf.resize(old + kBufferSize);
    auto n = r.Read(std::span<char>(buf.data() + old, kBufferSize));
    if (!n) {
      buf.resize(old);
      return n.error();
    }
    buf.resize(old + *n);
    total += *n;
    if (!p.is_header_done()) {
      NormalizeHeadLineEnds(buf, normalized, headEnded);
      // The head is held until it is whole: a head without an end must not
      // grow without bound.
      if (!headEnded && buf.size() > kMaxHeadBytes + 2) {
        return HeadError(bhttp::error::header_limit, isRequest, buf);
      }
    }
    if (*n == 0) {
      if (total == 0) return ErrEOF;
      ended = true;
    }
  }
  return {};
}

// A string body that grows with what arrives: a Content-Length is only a
// claim, so it is not reserved up front (that memory would be committed on
// Windows before a byte came), but it caps the growth, so a body declared
// with its length ends in a buffer of exactly that size. A body without one
// (chunked) grows to `Limit` at most: the parser refuses a chunk that would
// take it past the limit before reading the chunk. Either way the process
// holds little more than the final size at any time.
template <class String, std::size_t Limit>
struct ArrivingBody {
  using value_type = String;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      if (length) declared_ = static_cast<std::size_t>(*length);  // within the body limit
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      const std::size_t n = boost::asio::buffer_size(buffers);
      const std::size_t need = body_.size() + n;
      if (need > body_.capacity()) {
        // The most this body can come to: its declared length, else the
        // limit. Past half of it, all of it is taken at once: one more
        // doubling would copy more than half of it while holding both copies.
        const std::size_t most = declared_ > 0 ? declared_ : Limit;
        std::size_t want = std::max(need, body_.capacity() * 2);
        if (want > most / 2) want = std::max(need, most);
        // Grown into a fresh string: reserve() on this one could round the
        // capacity up to twice the old one (libstdc++), past `most`.
        value_type grown;
        grown.reserve(want);
        grown.append(body_);
        body_.swap(grown);
      }
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        const boost::asio::const_buffer b = *it;
        body_.append(static_cast<const char*>(b.data()), b.size());
      }
      ec = {};
      return n;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::size_t declared_ = 0;
  };
};

template <class Parser>
void Limits(Parser& p, std::uint64_t bodyLimit) {
  p.eager(true);
  p.body_limit(bodyLimit);
  p.header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
}

template <class Message>
Headers CanonicalHeaders(const Message& msg) {
  Headers h;
  for (const auto& f : msg) {
    h.AddKeyValue(CanonicalMIMEHeaderKey(ToStd(f.name_string())), ToStd(f.value()));
  }
  return h;
}

}  // namespace

support::Result<Request> ReadRequest(Reader& r) {
  try {
    bhttp::request_parser<ArrivingBody<std::string, kMaxRequestBodyBytes>> p;
    Limits(p, kMaxRequestBodyBytes);
    support::Error err = Parse(r, p, true);
    if (err && (!p.is_header_done() || err.Is(ErrRequestBodyTooLarge))) return support::Fail(err);
    auto& msg = p.get();
    Request req;
    req.Path = ToStd(msg.target());
    req.Headers = CanonicalHeaders(msg);
    req.Headers.Delete("Host");
    req.Body = std::move(msg.body());  // held once
    req.BodyError = err;
    return req;
  } catch (const std::exception& e) {
    return support::Fail(support::Error::New(e.what()));
  }
}

support::Result<ReceivedResponse> ReadResponse(Reader& r) {
  try {
    bhttp::response_parser<ArrivingBody<support::WipingString, kMaxResponseBodyBytes>> p;
    Limits(p, kMaxResponseBodyBytes);
    support::Error err = Parse(r, p, false);
    if (err && !p.is_header_done()) return support::Fail(err);
    const auto& msg = p.get();
    Response resp;
    resp.Status = static_cast<ResponseStatus>(msg.result_int());
    resp.Headers = CanonicalHeaders(msg);
    // One exact-size copy for the caller (who wipes it); the parser's
    // buffers are wiped as they go.
    resp.Body.emplace();
    resp.Body->reserve(msg.body().size());
    resp.Body->append(msg.body().data(), msg.body().size());
    resp.RequestID = resp.Headers.GetKeyValue(HeaderRequestID);
    return ReceivedResponse{std::move(resp), err};
  } catch (const std::exception& e) {
    return support::Fail(support::Error::New(e.what()));
  }
}

}  // namespace protocol::http

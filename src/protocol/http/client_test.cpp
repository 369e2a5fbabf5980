#include "protocol/http/client.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/memory_streams.h"

namespace protocol::http {
namespace {

using testkit::RecordingWriter;
using testkit::StringReader;

// With a non-empty body, the head built from this request varies in length only with the number of
// digits in the body size.
Request DecipherRequest(std::string body) {
  Request r;
  r.Path = "/data";
  r.Body = std::move(body);
  r.Headers.SetKeyValue("User-Agent", "agent/1.0");
  r.Headers.SetKeyValue("Kestrom-Plugin-Broker-Path", "/broker");
  r.Headers.SetKeyValue("Kestrom-Plugin-Persist-Data", "true");
  return r;
}

TEST(ClientSendRequest, WireFormWithBodyIsOneWrite) {
  Request r = DecipherRequest("KEY==");
  // Framing headers in the map must not leak onto the wire.
  r.Headers.SetKeyValue("Content-Length", "99");
  r.Headers.SetKeyValue("Transfer-Encoding", "gzip");
  r.Headers.SetKeyValue("Host", "example");
  // CR and LF each become a blank and the ends are trimmed, hence the two blanks between line1 and
  // line2 below; a raw line break would start a new header line.
  r.Headers.SetKeyValue("A-First", " line1\r\nline2 ");
  RecordingWriter w;
  StringReader unused("");
  HttpClient c(w, unused);
  ASSERT_FALSE(c.SendRequest(r));
  ASSERT_EQ(w.Writes().size(), 1u);
  EXPECT_EQ(w.Text(),
            "POST /data HTTP/1.1\r\n"
            "Host: \r\n"
            "User-Agent: agent/1.0\r\n"
            "Content-Length: 5\r\n"
            "A-First: line1  line2\r\n"
            "Kestrom-Plugin-Broker-Path: /broker\r\n"
            "Kestrom-Plugin-Persist-Data: true\r\n"
            "\r\n"
            "KEY==");
}

TEST(ClientSendRequest, EmptyBodyIsChunkedAndUserAgentOptional) {
  Request r = DecipherRequest("");
  r.Headers.Delete("User-Agent");
  RecordingWriter w;
  StringReader unused("");
  HttpClient c(w, unused);
  ASSERT_FALSE(c.SendRequest(r));
  ASSERT_EQ(w.Writes().size(), 1u);
  EXPECT_EQ(w.Text(),
            "POST /data HTTP/1.1\r\n"
            "Host: \r\n"
            "Transfer-Encoding: chunked\r\n"
            "Kestrom-Plugin-Broker-Path: /broker\r\n"
            "Kestrom-Plugin-Persist-Data: true\r\n"
            "\r\n"
            "0\r\n\r\n");
}

TEST(ClientSendRequest, BufferBoundary) {
  // Same number of Content-Length digits as the real body below.
  const std::string head = CreateHTTPRequest(DecipherRequest(std::string(1000, 'b'))).value().Head;
  // Exactly 4096 bytes in all: still one write.
  Request fits = DecipherRequest(std::string(4096 - head.size(), 'b'));
  // The head is 148 bytes, so the body gets 3948: still four digits, which keeps the head as long
  // as it was with 1000.
  ASSERT_EQ(CreateHTTPRequest(fits)->Head.size(), head.size());
  RecordingWriter w1;
  StringReader unused("");
  ASSERT_FALSE(HttpClient(w1, unused).SendRequest(fits));
  EXPECT_EQ(w1.Writes().size(), 1u);
  EXPECT_EQ(w1.Text().size(), 4096u);

  // Larger: split across writes, bytes intact, the first write a full block.
  Request big = DecipherRequest(std::string(10000, 'c'));
  RecordingWriter w2;
  ASSERT_FALSE(HttpClient(w2, unused).SendRequest(big));
  // The 149-byte head leaves room for 3947 body bytes; that full block is flushed, and the other
  // 6053 exceed the empty buffer and go out directly as a second write.
  const auto writes = w2.Writes();
  ASSERT_GT(writes.size(), 1u);
  EXPECT_EQ(writes[0].size(), 4096u);
  auto wire = CreateHTTPRequest(big).value();
  EXPECT_EQ(w2.Text(), wire.Head + wire.Body);
}

TEST(ClientSendRequest, Failures) {
  StringReader unused("");
  RecordingWriter broken(support::Error::New("write: broken pipe"));
  // This small request stays in the buffer until Flush, so the writer's failure surfaces there and
  // must come back unchanged.
  auto err = HttpClient(broken, unused).SendRequest(DecipherRequest("k"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "write: broken pipe");

  Request bad = DecipherRequest("k");
  // The blank alone is enough to refuse this target; sent as it is, it would add a header line of
  // its own.
  bad.Path = "/data HTTP/1.1\r\nX: y";
  RecordingWriter w;
  EXPECT_TRUE(HttpClient(w, unused).SendRequest(bad));
  EXPECT_EQ(w.Calls(), 0);
}

TEST(ClientReceiveResponse, BodyFramings) {
  const struct {
    const char* name;
    std::string wire;
    std::string body;
  } cases[] = {
      {"content-length",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nx-request-id: T\r\n\r\nQUJDtrailing", "QUJD"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nQU\r\n2\r\nJD\r\n0\r\n\r\n",
       "QUJD"},
      {"until end of stream", "HTTP/1.1 200 OK\r\nX-Request-Id: T\r\n\r\nQUJD", "QUJD"},
      {"no body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
      // Only head lines get their bare LFs completed, never the body.
      {"bare LFs in the body", "HTTP/1.1 200 OK\r\n\r\na\nb\n", "a\nb\n"},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {0, 1}) {  // whole, and one byte per read
      StringReader r(c.wire, step);
      RecordingWriter unused;
      auto got = HttpClient(unused, r).ReceiveResponse();
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_FALSE(got->BodyError) << c.name << ": " << got->BodyError.message();
      EXPECT_EQ(got->Message.Status, 200) << c.name;
      EXPECT_EQ(got->Message.Body, c.body) << c.name;
    }
  }
  StringReader r("HTTP/1.1 500 Internal Server Error\r\nx-request-id: T\r\n\r\ncrypto/rsa: decryption error");
  RecordingWriter unused;
  auto got = HttpClient(unused, r).ReceiveResponse();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto resp = std::move(*got).Complete().value();
  EXPECT_EQ(resp.Status, 500);
  EXPECT_EQ(resp.RequestID, "T");
  EXPECT_EQ(resp.Headers.GetKeyValue("X-Request-Id"), "T");
  EXPECT_EQ(resp.Body, "crypto/rsa: decryption error");
}

TEST(ClientReceiveResponse, FailuresKeepWhatWasRead) {
  RecordingWriter unused;
  {
    // The stream ends after 3 of the 10 declared bytes, which is an error; without a length the
    // same end would simply complete the body.
    StringReader r("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    auto got = HttpClient(unused, r).ReceiveResponse();
    ASSERT_TRUE(got.has_value()) << got.error().message();  // the head was sound
    ASSERT_TRUE(got->BodyError);
    EXPECT_EQ(got->BodyError.message(), "unexpected EOF");
    EXPECT_EQ(got->Message.Status, 200);
    EXPECT_EQ(got->Message.Body, "abc");
    // Complete returns BodyError as the failure when there is one, so a caller using it does not
    // get a partial body.
    EXPECT_EQ(std::move(*got).Complete().error().message(), "unexpected EOF");
  }
  {
    StringReader r("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab");
    auto got = HttpClient(unused, r).ReceiveResponse();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->BodyError.message(), "unexpected EOF");
    EXPECT_EQ(got->Message.Body, "ab");
  }
  {
    // A read failure in the body is passed on unchanged.
    auto pipeErr = support::Error::New("read: connection reset");
    // With neither length nor chunking a plain end would complete this body, so only the reader's
    // error shows that it was cut short.
    StringReader r("HTTP/1.1 200 OK\r\n\r\nab", 0, pipeErr);
    auto got = HttpClient(unused, r).ReceiveResponse();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->BodyError, pipeErr);
    EXPECT_EQ(got->Message.Body, "ab");
  }
  // Failures in the head yield no message. An end before the first byte is EOF, one inside the
  // head is unexpected EOF, and a malformed start line is reported ahead of a cut that follows it.
  const struct {
    std::string wire, err;
  } heads[] = {
      {"", "EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Le", "unexpected EOF"},
      {"HTP/1.1 200 OK\r\n\r\n", "malformed HTTP response \"HTP/1.1 200 OK\""},
      // However the bytes arrive: a short start line in a whole head, a bad
      // start line in a head that never ends.
      {"HTT\r\n\r\nabc", "malformed HTTP response \"HTT\""},
      {"HTTP/0.1 200 OK\r\nContent-Le", "malformed HTTP response \"HTTP/0.1 200 OK\""},
  };
  for (const auto& h : heads) {
    for (std::size_t step : {0, 1, 7}) {
      StringReader r(h.wire, step);
      auto got = HttpClient(unused, r).ReceiveResponse();
      ASSERT_FALSE(got.has_value()) << h.wire;
      EXPECT_EQ(got.error().message(), h.err) << h.wire << " step " << step;
    }
  }
}

}  // namespace
}  // namespace protocol::http

#include "protocol/http/server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/memory_streams.h"

namespace protocol::http {
namespace {

using testkit::RecordingWriter;
using testkit::StringReader;

// A server wired to an in-memory request and a recording writer. The streams are declared before
// the server because members are initialised in declaration order and the server's constructor
// takes both.
struct Fixture {
  std::shared_ptr<StringReader> in;
  std::shared_ptr<RecordingWriter> out = std::make_shared<RecordingWriter>();
  HttpServer server;
  explicit Fixture(std::string wire, std::size_t step = 0, support::Error failAtEnd = {})
      : in(std::make_shared<StringReader>(std::move(wire), step, std::move(failAtEnd))),
        server(in, out) {}
};

TEST(ServerReceiveRequest, HeadAndContentLengthBody) {
  Fixture f(
      "POST /sql?x=1 HTTP/1.1\r\n"
      "Host: localhost\r\n"
      "x-request-id: tx-1\r\n"
      "kestrom-plugin-broker-path: /b\r\n"
      "Accept: a\r\n"
      "accept: b\r\n"
      "Content-Length: 5\r\n"
      "\r\n"
      "eyJ9fnext request bytes");
  auto req = f.server.ReceiveRequest();
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->Path, "/sql?x=1");
  EXPECT_EQ(req->Body, "eyJ9f");
  EXPECT_FALSE(req->BodyError);
  EXPECT_EQ(req->Headers.GetKeyValue("X-Request-Id"), "tx-1");
  EXPECT_EQ(req->Headers.GetKeyValue("Kestrom-Plugin-Broker-Path"), "/b");
  EXPECT_EQ(req->Headers.GetKeyValues("Accept"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(req->Headers.Has("Host"));
  EXPECT_TRUE(req->Params.empty());
  EXPECT_EQ(req->RequestID, "");
  EXPECT_FALSE(req->Route);  // no routes registered
}

// The chunked case joins "abc" and "de", ignores the extension after the size and stops at the
// zero chunk. Without a length or chunked coding the body is empty even though bytes follow. The
// 5000-byte header pushes the head past one 4096-byte block, and the body after it starts with a
// line feed that must not be taken for part of the head.
TEST(ServerReceiveRequest, BodyFramings) {
  const std::string big(10000, 'z');  // spans several 4096-byte blocks
  const struct {
    const char* name;
    std::string wire, body;
  } cases[] = {
      {"chunked",
       "POST /sql HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n",
       "abcde"},
      {"neither", "POST /sql HTTP/1.1\r\nX: y\r\n\r\nignored", ""},
      {"http/1.0", "POST /sql HTTP/1.0\r\nContent-Length: 2\r\n\r\nab", "ab"},
      // Bare LF line ends in the head are tolerated; the body stays untouched.
      {"bare LF head", "POST /sql HTTP/1.1\nContent-Length: 4\r\n\na\nb\n", "a\nb\n"},
      {"bare LF head across blocks",
       "POST /sql HTTP/1.1\nX-Long: " + std::string(5000, 'v') + "\nContent-Length: 3\n\n\nb\n",
       "\nb\n"},
      {"large", "POST /sql HTTP/1.1\r\nContent-Length: 10000\r\n\r\n" + big, big},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {0, 1, 4096}) {
      Fixture f(c.wire, step);
      auto req = f.server.ReceiveRequest();
      ASSERT_TRUE(req) << c.name << ": " << req.error().message();
      // ReadBody also reports an error kept from reading the body, so a framing failure shows up
      // here as "<err>".
      EXPECT_EQ(req->ReadBody().value_or("<err>"), c.body) << c.name << " step " << step;
    }
  }
}

// Both heads are complete, so the call succeeds and the path is usable. The bodies stop early, at
// 3 of 10 bytes and at 2 of a 5-byte chunk, and that error appears only when the body is asked
// for.
TEST(ServerReceiveRequest, TruncatedBodyIsReportedWhenTheBodyIsRead) {
  const char* wires[] = {
      "POST /sql HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
      "POST /sql HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
  };
  for (const char* w : wires) {
    Fixture f(w);
    auto req = f.server.ReceiveRequest();
    ASSERT_TRUE(req) << w;
    EXPECT_EQ(req->Path, "/sql");
    auto body = req->ReadBody();
    ASSERT_FALSE(body) << w;
    EXPECT_EQ(body.error().message(), "unexpected EOF");
  }
}

// An input without a single byte gives "EOF", while one that stops inside the head gives
// "unexpected EOF". A reader error comes through with its own text if the head still needs more
// bytes. After a bad start line the syntax error wins, which shows that no further read was
// needed.
TEST(ServerReceiveRequest, HeadFailures) {
  const auto readErr = support::Error::New("read /dev/stdin: input/output error");
  const struct {
    std::string wire;
    support::Error failAtEnd;
    std::string err;  // expected text; empty = only the prefix below
    std::string prefix;
  } cases[] = {
      {"", {}, "EOF", ""},
      {"POST /sql HTTP/1.1\r\nContent-Len", {}, "unexpected EOF", ""},
      {"POST /sq", {}, "unexpected EOF", ""},
      {"hello world\r\n\r\n", {}, R"(malformed HTTP request "hello world")", ""},
      {"POST /sql HTTP/1.1\r\nbad header\r\n\r\n", {}, "", "malformed MIME header"},
      {"POST /sql HTTP/1.1\r\nContent-Length: x\r\n\r\n", {}, "bad Content-Length", ""},
      {"POST /a%zz HTTP/1.1\r\n\r\n", {}, R"(parse "/a%zz": invalid URL escape "%zz")", ""},
      {"POST /sql HTTP/1.1\r\n", readErr, readErr.message(), ""},
      // The same failure and text however the bytes arrive: a start line
      // cut short before the head's end, a bad byte early in a long line, a
      // bad line in a head that never ends.
      {"GET / 4\r\n\r\nabcdefgh", {}, R"(malformed HTTP request "GET / 4")", ""},
      {std::string("GET /") + '\0' + "x HTTP/1.1\r\n\r\n", {}, R"(malformed HTTP request "GET /\x00x HTTP/1.1")", ""},
      {"POST /sql HTTP/1.1\r\nbad header\r\nX", {}, "", "malformed MIME header"},
      // A bad start line is refused once it is whole, without reading on.
      {"hello world\r\n", readErr, R"(malformed HTTP request "hello world")", ""},
  };
  // Each case runs with three step values, and the message has to be the same for all of them.
  for (const auto& c : cases) {
    for (std::size_t step : {0, 1, 7}) {
      Fixture f(c.wire, step, c.failAtEnd);
      auto req = f.server.ReceiveRequest();
      ASSERT_FALSE(req) << c.wire;
      if (!c.err.empty()) {
        EXPECT_EQ(req.error().message(), c.err) << c.wire << " step " << step;
      } else {
        // rfind with position 0 can match only at the start, so this checks the prefix.
        EXPECT_EQ(req.error().message().rfind(c.prefix, 0), 0u) << req.error().message() << " step " << step;
      }
    }
  }
}

// Matching uses the decoded path without its query: "/svc/my%20db" gives the name "my db", while
// req->Path keeps the target as it was sent. A trailing slash or a different letter case means no
// route, and the request is still received without an error.
TEST(ServerReceiveRequest, RoutesMatchTheDecodedPathInOrder) {
  std::vector<Route> routes = {
      {"/sql", nullptr},
      {"/svc/{name}", nullptr},
      {"/sql", nullptr},  // same path again: the first one wins
  };
  const struct {
    std::string target;
    int route;  // index into routes, -1 = none
    std::string name;
  } cases[] = {
      {"/sql?x=1", 0, ""}, {"/sql/", -1, ""}, {"/SQL", -1, ""},
      {"/svc/my%20db", 1, "my db"}, {"/other", -1, ""},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, because its reader holds just one request.
    Fixture f("GET " + c.target + " HTTP/1.1\r\n\r\n");
    // Registering in two calls checks that the second continues the entry numbering and does not
    // replace the first two routes.
    f.server.RegisterRoutes(std::span(routes).first(2));
    f.server.RegisterRoutes(std::span(routes).subspan(2));  // later calls append
    auto req = f.server.ReceiveRequest();
    ASSERT_TRUE(req) << c.target;
    EXPECT_EQ(req->Path, c.target);
    if (c.route < 0) {
      EXPECT_FALSE(req->Route) << c.target;
      continue;
    }
    ASSERT_TRUE(req->Route) << c.target;
    EXPECT_EQ(req->Route->Path, routes[static_cast<std::size_t>(c.route)].Path);
    if (!c.name.empty()) {
      EXPECT_EQ(req->PathParams.at("name"), c.name);
    }
  }
}

// "Connection" comes first because it belongs to the fixed start of the response; the other
// headers follow in name order. An Error is true when it holds a failure, so ASSERT_FALSE means
// that sending worked.
TEST(ServerSendResponse, SuccessWireForm) {
  Fixture f("");
  ASSERT_FALSE(f.server.SendResponse(CreateSuccessResponse("SQL", "/broker", "true", 200, "T")));
  // The whole response has to arrive in a single write.
  ASSERT_EQ(f.out->Writes().size(), 1u);
  EXPECT_EQ(f.out->Text(),
            "HTTP/1.1 200 OK\r\n"
            "Connection: close\r\n"
            "Content-Type: text/json\r\n"
            "Kestrom-Plugin-Broker-Path: /broker\r\n"
            "Kestrom-Plugin-Persist-Data: true\r\n"
            "X-Request-Id: T\r\n"
            "\r\n"
            "SQL");
}

// The error text appears twice. In the header its line break becomes two spaces and the trailing
// blank is trimmed, so it cannot split the line; in the body it stays unchanged. The empty
// transaction id still produces its header line.
TEST(ServerSendResponse, ErrorWireForm) {
  Fixture f("");
  auto r = CreateErrorResponse(500, "/errors", support::Error::New("line one\r\nline two "));
  ASSERT_FALSE(f.server.SendResponse(r));
  EXPECT_EQ(f.out->Text(),
            "HTTP/1.1 500 Internal Server Error\r\n"
            "Connection: close\r\n"
            "Content-Type: text/plain\r\n"
            "Kestrom-Plugin-Broker-Path: /errors\r\n"
            "Kestrom-Plugin-Error-Code: line one  line two\r\n"
            "X-Request-Id: \r\n"
            "\r\n"
            "line one\r\nline two ");
}

TEST(ServerSendResponse, HeaderRules) {
  Fixture f("");
  Response r;
  r.Status = 299;
  r.RequestID = "from-field";
  r.Headers.SetKeyValue("X-Request-Id", "from-map");
  r.Headers.SetKeyValues("B-Multi", {"1", "2"});
  r.Headers.SetKeyValue("Content-Length", "5");
  r.Headers.SetKeyValue("Transfer-Encoding", "chunked");
  r.Headers.SetKeyValue("Trailer", "X");
  r.Headers.SetKeyValue("Bad\r\nName", "v");  // would break the framing
  r.Headers.SetKeyValue("A-Lower", "x");
  ASSERT_FALSE(f.server.SendResponse(r));
  EXPECT_EQ(f.out->Text(),
            "HTTP/1.1 299 status code 299\r\n"
            "Connection: close\r\n"
            "A-Lower: x\r\n"
            "B-Multi: 1\r\n"
            "B-Multi: 2\r\n"
            "X-Request-Id: from-field\r\n"
            "\r\n");
}

// Built without the fixture, whose writer is created without an error. The writer's error has to
// come back equal to the one it was given.
TEST(ServerSendResponse, WriteErrorIsReturned) {
  auto err = support::Error::New("write /dev/stdout: broken pipe");
  HttpServer s(std::make_shared<StringReader>(""), std::make_shared<RecordingWriter>(err));
  EXPECT_EQ(s.SendResponse(CreateSuccessResponse("x", "", "", 200, "")), err);
}

}  // namespace
}  // namespace protocol::http

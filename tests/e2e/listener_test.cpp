// One request through the plugin binary: the answer on standard output is
// byte-exact and there is exactly one.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/plugin_run.h"
#include "tests/support/process.h"
#include "tests/support/spawn.h"

namespace {

using namespace testkit;

const char* kPlugin = "tarnwell_agent_plugin";

std::string Config(const std::string& timeout) {
  return R"({"pluginPath": {"sql": "/tarnwell/sql"}, "serviceConfigFile": {"path": "svc.json"},
             "dbLog": {"logsDirPath": "q"}, "gRPCSettings": {"serverURL": "127.0.0.1:1", "maxChunkSizeKB": 64, "keepAlive": "10s"},
             "requestTimeout": {"duration": ")" +
         timeout + R"("}})";
}

// The error answer as the agent receives it, spelled out byte by byte.
std::string ErrorAnswer(const std::string& status, const std::string& text) {
  return "HTTP/1.1 " + status + "\r\n"
         "Connection: close\r\n"
         "Content-Type: text/plain\r\n"
         "Kestrom-Plugin-Broker-Path: /errors\r\n"
         "Kestrom-Plugin-Error-Code: " + text + "\r\n"
         "X-Request-Id: \r\n"
         "\r\n" + text;
}

// A chunked request for `path` whose body is `total` bytes in chunks of
// `piece` bytes.
std::string Chunked(const std::string& path, std::size_t total, std::size_t piece) {
  std::string r = "POST " + path + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  r.reserve(total + total / piece * 10 + 100);
  for (std::size_t left = total; left > 0;) {
    const std::size_t n = std::min(left, piece);
    r += fmt::format("{:x}\r\n", n);
    r.append(n, 'A');
    r += "\r\n";
    left -= n;
  }
  return r + "0\r\n\r\n";
}

TEST(Listener, EachInputGetsExactlyOneAnswer) {
  constexpr std::size_t kLimit = std::size_t{32} << 20;
  struct Case {
    const char* name;
    std::string timeout;                 // the configured wait for the request
    std::vector<std::string> args;       // after the plugin's name
    std::string input;                   // standard input
    bool keepStdinOpen;                  // the reader is still waiting when the process ends
    std::optional<int> status;           // exit status, when it matters
    std::string want;                    // the whole answer, or its start when `prefixOnly`
    bool prefixOnly = false;
    std::string errLine;                 // regex a standard-error line must match, if any
  } cases[] = {
      {"unknown path", "30ms", {"c.json", "x.log"},
       "POST /tarnwell/nowhere?x=1 HTTP/1.1\r\nHost: agent\r\nx-request-id: abc\r\nContent-Length: 4\r\n\r\ne30=",
       false, 0, ErrorAnswer("404 Not Found", "invalid plugin path"), false, ""},
      {"empty input", "30ms", {"c.json"}, "", false, std::nullopt,
       ErrorAnswer("500 Internal Server Error", "EOF"), false, ""},
      {"zero wait", "0", {"c.json"}, "", true, 0,
       ErrorAnswer("500 Internal Server Error", "request isn't receive"), false,
       R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \S+ tarnwell_agent_plugin  plugin_logger\.cpp:\d+: ERROR   Error while handle request request isn't receive:\n)"},
      // A claimed length beyond the limit is refused before anything is held.
      {"body over the limit", "30ms", {"c.json"},
       "POST /tarnwell/sql HTTP/1.1\r\nContent-Length: 40000000\r\n\r\ne30=", false, 0,
       ErrorAnswer("500 Internal Server Error", "request body too large (over 33554432 bytes)"), false, ""},
      // Chunks that add up to more are refused alike, at the chunk that
      // passes the limit; a body of exactly the limit is read and decoded.
      {"chunked body over the limit", "30ms", {"c.json"}, Chunked("/tarnwell/sql", kLimit + 1, 4000), false, 0,
       ErrorAnswer("500 Internal Server Error", "request body too large (over 33554432 bytes)"), false, ""},
      {"chunked body at the limit", "30ms", {"c.json"}, Chunked("/tarnwell/sql", kLimit, 4000), false, 0,
       "HTTP/1.1 400 Bad Request\r\n", true, ""},
      {"head over the limit", "30ms", {"c.json"},
       "POST /tarnwell/sql HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", false, 0,
       ErrorAnswer("500 Internal Server Error", "message header too large"), false, ""},
      {"head without an end", "30ms", {"c.json"},
       "POST /tarnwell/sql HTTP/1.1\r\nX-Big: " + std::string(3 << 20, 'a'), false, 0,
       ErrorAnswer("500 Internal Server Error", "message header too large"), false, ""},
      {"malformed request", "30ms", {"c.json"}, "this is not http\r\n\r\n", false, std::nullopt,
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("c.json", Config(c.timeout));
    auto r = Exec(kPlugin, c.args, c.input, dir.path(), c.keepStdinOpen);
    if (c.status) {
      EXPECT_EQ(r.status, *c.status);
    }
    if (c.prefixOnly) {
      EXPECT_TRUE(r.out.starts_with(c.want)) << r.out;
      EXPECT_EQ(r.out.find("HTTP/1.1", 1), std::string::npos) << r.out;  // one answer only
    } else {
      EXPECT_EQ(r.out, c.want);
    }
    if (!c.errLine.empty()) {
      EXPECT_TRUE(std::regex_search(r.err, std::regex(c.errLine))) << r.err;
    }
  }
}

// The agent may hand over standard input and output set non-blocking. A
// request that arrives late, and an answer that meets a full output pipe
// which the agent drains only later, still make one whole exchange.
TEST(Listener, NonBlockingStandardStreamsWaitForTheRequestAndForRoom) {
  using namespace std::chrono_literals;
  const std::string request =
      "POST /tarnwell/nowhere HTTP/1.1\r\nX-Request-Id: abc\r\nContent-Length: 4\r\n\r\ne30=";
  const std::string answer = ErrorAnswer("404 Not Found", "invalid plugin path");
  struct Case {
    const char* name;
    bool lateRequest;  // written 0.3 s after the start into a non-blocking standard input
    bool fullOutput;   // standard output is a full non-blocking pipe, drained 0.3 s later
  } cases[] = {{"late request", true, false}, {"full output", false, true}, {"both", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("c.json", Config("30ms"));
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The flag belongs to the pipe's open end, which the child shares.
    ASSERT_EQ(::fcntl(in[0], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(::fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
    std::string filler;
    if (c.fullOutput) {
      for (char chunk[512] = {}; ::write(out[1], chunk, sizeof chunk) > 0;) filler.append(sizeof chunk, '\0');
    }
    SpawnSpec spec;
    spec.argv = {Bin(kPlugin), "c.json"};
    spec.cwd = dir.path();
    spec.in = in[0];
    spec.out = out[1];
    spec.errFile = dir.path() + "/err";
    const auto pid = Spawn(spec);
    ::close(in[0]);
    ::close(out[1]);
    ASSERT_TRUE(pid) << pid.error().message();
    // A plugin that gave up early has closed its end: the write fails, and
    // the answer below says why.
    ::signal(SIGPIPE, SIG_IGN);
    if (!c.lateRequest) (void)!::write(in[1], request.data(), request.size());
    std::this_thread::sleep_for(300ms);
    if (c.lateRequest) (void)!::write(in[1], request.data(), request.size());
    ::close(in[1]);
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    EXPECT_EQ(Wait(*pid), 0);
    ASSERT_GE(got.size(), filler.size()) << dir.Read("err");
    EXPECT_EQ(got.substr(0, filler.size()), filler);
    EXPECT_EQ(got.substr(filler.size()), answer) << dir.Read("err");
  }
}

}  // namespace

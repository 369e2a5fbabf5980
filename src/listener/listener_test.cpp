#include "listener/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "tests/support/recording_logger.h"
#include "protocol/fdstream.h"
#include "protocol/http/server.h"
#include "tests/support/memory_streams.h"

namespace listener {
namespace {

using namespace std::chrono_literals;
using testkit::GateReader;
using testkit::RecordingWriter;
using testkit::StringReader;

// The blank X-Request-Id is expected: the listener builds its own error answers without the
// request's id, so even a request sent with "tx" gets an empty value back.
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\n"
    "Connection: close\r\n"
    "Content-Type: text/plain\r\n"
    "Kestrom-Plugin-Broker-Path: /errors\r\n"
    "Kestrom-Plugin-Error-Code: invalid plugin path\r\n"
    "X-Request-Id: \r\n"
    "\r\n"
    "invalid plugin path";

// Spelled out byte by byte, like kNotFound, so a framing fault in the
// production formatter cannot hide behind itself.
std::string Error500(const std::string& text) {
  // The error text is expected twice, once as the error code header and once as the whole body.
  return "HTTP/1.1 500 Internal Server Error\r\n"
         "Connection: close\r\n"
         "Content-Type: text/plain\r\n"
         "Kestrom-Plugin-Broker-Path: /errors\r\n"
         "Kestrom-Plugin-Error-Code: " + text + "\r\n"
         "X-Request-Id: \r\n"
         "\r\n" + text;
}

// Content-Length follows the body, so "e30=" gives 4 and an empty body still sends 0. The fixed id
// "tx" is what a handler should find in the request headers.
std::string Post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nX-Request-Id: tx\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A route whose handler answers with its name and records that it ran.
protocol::Route Named(std::string path, std::string name, std::vector<std::string>* calls) {
  // The lambda keeps a bare pointer, so the vector must outlive the server. It needs no lock,
  // because the listener runs handlers on the thread that called Process.
  return {path, [name, calls](protocol::Request& req) -> support::Result<protocol::Response> {
            calls->push_back(name);
            return protocol::CreateSuccessResponse(name, "/b", "false", 200, req.Headers.GetKeyValue("X-Request-Id"));
          }};
}

// Nothing but the test holds the stream once the listener is gone.
template <class T>
bool Sole(const std::shared_ptr<T>& p) {
  return p.use_count() == 1;
}

TEST(Listener, UnknownPathGets404) {
  std::vector<std::string> calls;
  auto out = std::make_shared<RecordingWriter>();
  testkit::Recorder log;
  Server s({Named("/sql", "SQL", &calls)}, 30ms,
           std::make_shared<StringReader>(Post("/nope", "e30=")), out, log);
  s.Process();
  EXPECT_EQ(out->Writes(), std::vector<std::string>{kNotFound});
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST(Listener, UnreadableRequestGetsOne500WithTheReadError) {
  const struct {
    std::string wire, err;
  } cases[] = {
      {"", "EOF"},
      {"garbage\r\n\r\n", "malformed HTTP request \"garbage\""},
  };
  for (const auto& c : cases) {
    auto in = std::make_shared<StringReader>(c.wire);
    auto out = std::make_shared<RecordingWriter>();
    testkit::Recorder log;
    {
      // A long wait: the listener must return on the read failure, not the timer.
      Server s({}, std::chrono::hours(1), in, out, log);
      const auto t0 = std::chrono::steady_clock::now();
      s.Process();
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    }
    ASSERT_TRUE(Sole(in));
    EXPECT_EQ(out->Writes(), std::vector<std::string>{Error500(c.err)}) << c.wire;
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(Listener, TimeoutAnswersOnceAndALateReadFailureAddsNothing) {
  // No wait at all, and a wait (100 µs configured: 100 ms) that passes
  // with the gate still shut.
  for (auto [timeout, lateError] : {std::pair{0us, false}, std::pair{0us, true}, std::pair{100us, false},
                                    std::pair{100us, true}}) {
    SCOPED_TRACE(timeout.count());
    auto in = std::make_shared<GateReader>();
    auto out = std::make_shared<RecordingWriter>();
    testkit::Recorder log;
    {
      Server s({}, timeout, in, out, log);
      const auto start = std::chrono::steady_clock::now();
      s.Process();
      EXPECT_GE(std::chrono::steady_clock::now() - start, RequestWait(timeout));
    }
    EXPECT_EQ(out->Writes(), std::vector<std::string>{Error500("request isn't receive")});
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].op, logging::Op::Errorf);
    EXPECT_EQ(lines[0].message, "Error while handle request request isn't receive:");

    // Standard input ends (or fails) after the answer: still one response.
    in->Release("", lateError ? support::Error::New("read /dev/stdin: file already closed")
                              : support::Error{});
    ASSERT_TRUE(Sole(in));
    EXPECT_EQ(out->Calls(), 1);
    EXPECT_EQ(log.Lines().size(), 1u);
  }
}

TEST(Listener, NoTimeToWaitIsAlwaysTheTimeoutEvenWithTheRequestAtHand) {
  // The request is readable at once; a race with the reader would sometimes
  // run the handler instead.
  for (std::chrono::nanoseconds timeout : {std::chrono::nanoseconds(0ns), std::chrono::nanoseconds(-5ms)}) {
    for (int round = 0; round < 50; ++round) {
      std::vector<std::string> calls;
      auto out = std::make_shared<RecordingWriter>();
      testkit::Recorder log;
      Server s({Named("/sql", "SQL", &calls)}, timeout, std::make_shared<StringReader>(Post("/sql", "e30=")), out,
               log);
      s.Process();
      ASSERT_EQ(out->Writes(), std::vector<std::string>{Error500("request isn't receive")}) << round;
      ASSERT_TRUE(calls.empty());
    }
  }
}

TEST(Listener, WaitsForALateRequestWithinTheWait) {
  std::vector<std::string> calls;
  auto in = std::make_shared<GateReader>();
  auto out = std::make_shared<RecordingWriter>();
  testkit::Recorder log;
  // 10ms configured → a 10s wait; the request comes well before that.
  Server s({Named("/sql", "SQL", &calls)}, 10ms, in, out, log);
  std::jthread agent([&] {
    std::this_thread::sleep_for(50ms);
    in->Release(Post("/sql", "e30="));
  });
  s.Process();
  EXPECT_EQ(calls, std::vector<std::string>{"SQL"});
  EXPECT_EQ(out->Calls(), 1);
  EXPECT_TRUE(out->Text().starts_with("HTTP/1.1 200 OK\r\n"));
}

// Standard input as the process has it (a pipe, read on the calling thread
// under the wait's deadline): a request arriving in pieces within the wait
// is served; one that stops short is the time-out once the wait is over,
// and one that ends short before it is its read error.
TEST(Listener, StandardInputPipeWithinAndPastTheWait) {
  using Clock = std::chrono::steady_clock;
  const std::string request = Post("/sql", "e30=");
  struct Case {
    std::string name;
    std::string first, rest;  // rest: written 100 ms later
    bool closeEarly;          // the agent closes its end after `first`
    std::string answerStart;
  };
  const Case cases[] = {
      {"in two pieces", request.substr(0, 20), request.substr(20), false, "HTTP/1.1 200 OK\r\n"},
      {"stops short", request.substr(0, 20), "", false, Error500("request isn't receive")},
      {"nothing at all", "", "", false, Error500("request isn't receive")},
      {"ends short", request.substr(0, 20), "", true, "HTTP/1.1 500 Internal Server Error\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<std::string> calls;
    auto out = std::make_shared<RecordingWriter>();
    testkit::Recorder log;
    if (!c.first.empty()) {
      ASSERT_EQ(::write(fds[1], c.first.data(), c.first.size()), ssize_t(c.first.size()));
    }
    if (c.closeEarly) ::close(fds[1]);
    std::jthread agent([&] {
      if (c.rest.empty()) return;
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(::write(fds[1], c.rest.data(), c.rest.size()), ssize_t(c.rest.size()));
    });
    const auto start = Clock::now();
    // 1ms configured → a 1 s wait.
    Server s({Named("/sql", "SQL", &calls)}, 1ms, std::make_shared<protocol::FdReader>(fds[0], "/dev/stdin"), out,
             log);
    s.Process();
    const auto took = Clock::now() - start;
    agent.join();
    ASSERT_EQ(out->Calls(), 1);
    EXPECT_TRUE(out->Text().starts_with(c.answerStart)) << out->Text();
    const bool servedOrFailed = c.rest.size() || c.closeEarly;
    EXPECT_EQ(calls.size(), c.rest.empty() ? 0u : 1u);
    if (servedOrFailed) {
      EXPECT_LT(took, 900ms);
      EXPECT_TRUE(log.Lines().empty());
    } else {
      EXPECT_EQ(out->Text(), Error500("request isn't receive"));
      EXPECT_GE(took, 1s);
      ASSERT_EQ(log.Lines().size(), 1u);
      EXPECT_EQ(log.Lines()[0].message, "Error while handle request request isn't receive:");
    }
    if (!c.closeEarly) ::close(fds[1]);
    ::close(fds[0]);
  }
}

TEST(Listener, HandlerResponseIsWrittenUnchanged) {
  protocol::Response want = protocol::CreateSuccessResponse("bad payload", "/broker", "true", 400, "T9");
  want.Headers.SetKeyValue("Extra", "x");
  protocol::Request seen;
  protocol::Route route{"/svc/{name}", [&](protocol::Request& req) -> support::Result<protocol::Response> {
                          seen = req;
                          return want;
                        }};
  auto out = std::make_shared<RecordingWriter>();
  testkit::Recorder log;
  Server s({route}, 30ms, std::make_shared<StringReader>(Post("/svc/db1?q", "e30=")), out, log);
  s.Process();
  EXPECT_EQ(out->Writes(), std::vector<std::string>{protocol::http::ResponseWire(want)});
  EXPECT_EQ(seen.Path, "/svc/db1?q");
  EXPECT_EQ(seen.ReadBody().value_or(""), "e30=");
  EXPECT_EQ(seen.PathParams.at("name"), "db1");
  EXPECT_EQ(seen.Headers.GetKeyValue("X-Request-Id"), "tx");
}

TEST(Listener, FirstOfTwoRoutesWithTheSamePathWins) {
  std::vector<std::string> calls;
  auto out = std::make_shared<RecordingWriter>();
  Server s({Named("/same", "first", &calls), Named("/same", "second", &calls)}, 30ms,
           std::make_shared<StringReader>(Post("/same", "")), out, logging::DiscardLogger());
  s.Process();
  EXPECT_EQ(calls, std::vector<std::string>{"first"});
  // Matching from the blank line onwards makes "first" the entire body, not just its ending.
  EXPECT_TRUE(out->Text().ends_with("\r\n\r\nfirst"));
}

// A returned error and a thrown exception end in the same answer, because the listener turns
// what() into an error result before it sends the 500.
TEST(Listener, HandlerFailuresBecome500) {
  const auto handlerErr = support::Error::New("handler broke");
  const struct {
    const char* name;
    protocol::HandleRoute handle;
    std::string err;
  } cases[] = {
      {"error", [&](protocol::Request&) -> support::Result<protocol::Response> { return support::Fail(handlerErr); },
       "handler broke"},
      {"throws",
       [](protocol::Request&) -> support::Result<protocol::Response> { throw std::runtime_error("boom"); },
       "boom"},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<RecordingWriter>();
    Server s({{"/sql", c.handle}}, 30ms, std::make_shared<StringReader>(Post("/sql", "")), out,
             logging::DiscardLogger());
    s.Process();
    EXPECT_EQ(out->Writes(), std::vector<std::string>{Error500(c.err)}) << c.name;
  }
}

// Fails the first `failures` writes, then records.
class FlakyWriter final : public protocol::Writer {
 public:
  explicit FlakyWriter(int failures) : left_(failures) {}
  support::Result<std::size_t> Write(std::span<const char> data) override {
    // Counts down on each call: with 1 the first write sees 1 and fails, the second sees 0 and is
    // recorded.
    if (left_-- > 0) return support::Fail(support::Error::New("write /dev/stdout: broken pipe"));
    ok.emplace_back(data.data(), data.size());
    return data.size();
  }
  // One entry for each successful write, so a single entry also shows that a response goes out in
  // one call.
  std::vector<std::string> ok;

 private:
  int left_;
};

TEST(Listener, WriteFailureOfTheResponse) {
  std::vector<std::string> calls;
  {
    // The first write fails: the 500 carries the write error.
    auto out = std::make_shared<FlakyWriter>(1);
    testkit::Recorder log;
    Server s({Named("/sql", "SQL", &calls)}, 30ms,
             std::make_shared<StringReader>(Post("/sql", "")), out, log);
    s.Process();
    EXPECT_EQ(out->ok, std::vector<std::string>{Error500("write /dev/stdout: broken pipe")});
    EXPECT_TRUE(log.Lines().empty());
  }
  {
    // Both fail: the second failure is logged.
    auto out = std::make_shared<FlakyWriter>(2);
    testkit::Recorder log;
    Server s({Named("/sql", "SQL", &calls)}, 30ms,
             std::make_shared<StringReader>(Post("/sql", "")), out, log);
    s.Process();
    EXPECT_TRUE(out->ok.empty());
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Error while sending response write /dev/stdout: broken pipe:");
  }
}

TEST(RequestWait, ThousandTimesSaturated) {
  EXPECT_EQ(RequestWait(30ms), 30s);
  EXPECT_EQ(RequestWait(0ns), 0ns);
  EXPECT_EQ(RequestWait(-5ms), 0ns);
  // A tenth of the maximum times 1000 would overflow, so the result is held at the maximum.
  EXPECT_EQ(RequestWait(std::chrono::nanoseconds::max() / 10), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace listener

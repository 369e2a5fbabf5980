#include "agent/decipher_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/recording_logger.h"
#include "scripted_pipe.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

using ScriptedService = fixtures::ScriptedPipe;

TEST(AcPipe, SendsOnePostWithTheThreeHeadersAndReturnsTheAnswer) {
  ScriptedService svc("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\na2V5");
  testkit::Recorder log;
  PipeDecipherClient client(svc.pipe(), "/broker/path", "plugin-agent/1.0", true, 2s, log);
  auto r = client.SendAndRecv("/data", "c3RvcmVkIGtleQ==");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body.value_or(""), "a2V5");

  std::string req = svc.received();
  EXPECT_TRUE(req.starts_with("POST /data HTTP/1.1\r\n")) << req;
  for (const char* line : {"\r\nUser-Agent: plugin-agent/1.0\r\n",
                           "\r\nKestrom-Plugin-Broker-Path: /broker/path\r\n",
                           "\r\nKestrom-Plugin-Persist-Data: true\r\n", "\r\nContent-Length: 16\r\n"}) {
    EXPECT_NE(req.find(line), std::string::npos) << line << " missing in\n" << req;
  }
  EXPECT_TRUE(req.ends_with("\r\n\r\nc3RvcmVkIGtleQ==")) << req;
  EXPECT_TRUE(log.Lines().empty());
}

TEST(AcPipe, AnErrorStatusIsStillAnAnswer) {
  ScriptedService svc(
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 28\r\n\r\ncrypto/rsa: decryption error");
  PipeDecipherClient client(svc.pipe(), "", "ua", false, 2s, logging::DiscardLogger());
  auto r = client.SendAndRecv("/data", "k");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Status, 500);
  EXPECT_EQ(r->Body.value_or(""), "crypto/rsa: decryption error");
  // The other value of the flag; the test above covers "true".
  EXPECT_NE(svc.received().find("\r\nKestrom-Plugin-Persist-Data: false\r\n"), std::string::npos);
}

TEST(AcPipe, MissingPipeGivesTheDialError) {
  // The process id keeps test processes running at the same time from sharing a name.
  std::string pipe = fmt::format(R"(\\.\pipe\tw-agent-missing-{})", ::getpid());
  PipeDecipherClient client(pipe, "", "ua", true, 1s, logging::DiscardLogger());
  auto r = client.SendAndRecv("/data", "k");
  ASSERT_FALSE(r.has_value());
  // The client passes the dial's error on as it is, with no prefix of its own.
  EXPECT_EQ(r.error().message(), "open " + pipe + ": No such file or directory");
}

// A connection that serves fixed bytes and whose Close fails.
struct FakeState {
  std::string answer;
  std::size_t pos = 0;
  std::string written;
  // Empty lets writes succeed; when set, every write fails with it.
  support::Error writeError;
  int closes = 0;
};

class FakeConn final : public namedpipes::Conn {
 public:
  explicit FakeConn(FakeState& s) : s_(s) {}
  support::Result<std::size_t> Read(std::span<char> buf) override {
    // Gives 0 once the answer is used up, which stands for the end of the stream; an empty answer
    // ends at the first read.
    std::size_t n = std::min(buf.size(), s_.answer.size() - s_.pos);
    std::memcpy(buf.data(), s_.answer.data() + s_.pos, n);
    s_.pos += n;
    return n;
  }
  support::Result<std::size_t> Write(std::span<const char> data) override {
    if (s_.writeError) return support::Fail(s_.writeError);
    s_.written.append(data.data(), data.size());
    return data.size();
  }
  support::Error Close() override {
    // Counted before failing, so a second attempt to close would show up as 2.
    ++s_.closes;
    return support::Error::New("handle is invalid");
  }
  namedpipes::PipeAddr LocalAddr() const override { return {}; }
  namedpipes::PipeAddr RemoteAddr() const override { return {}; }
  support::Error SetDeadline(namedpipes::Deadline) override { return {}; }
  support::Error SetReadDeadline(namedpipes::Deadline) override { return {}; }
  support::Error SetWriteDeadline(namedpipes::Deadline) override { return {}; }

 private:
  FakeState& s_;
};

class FakePipes final : public namedpipes::ClientPipe {
 public:
  explicit FakePipes(FakeState& s) : s_(s) {}
  support::Result<std::unique_ptr<namedpipes::Conn>> DialPipe(
      std::string_view path, std::optional<std::chrono::nanoseconds> timeout) override {
    path_ = path;
    timeout_ = timeout;
    // Every dial makes a new connection over the same state, so counts and read position carry on
    // from one to the next.
    return std::make_unique<FakeConn>(s_);
  }
  std::string path_;
  std::optional<std::chrono::nanoseconds> timeout_;

 private:
  FakeState& s_;
};

TEST(AcPipe, ClosesOnEveryPathAndOnlyLogsACloseFailure) {
  const std::string pipe = R"(\\.\pipe\decipher-service-channel)";
  const std::string closeLine =
      "failed to close agentCoreNamedPipe '\\\\.\\pipe\\decipher-service-channel': handle is "
      "invalid";
  struct Case {
    std::string name;
    std::string answer;
    support::Error writeError;
    bool ok;
  };
  const auto sendFailure = support::Error::New("write failed");
  const Case cases[] = {
      {"answered", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", {}, true},
      {"send fails", "", sendFailure, false},
      {"no answer", "", {}, false},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nok", {}, false},
  };
  for (const auto& c : cases) {
    FakeState state{c.answer, 0, {}, c.writeError, 0};
    FakePipes pipes(state);
    testkit::Recorder log;
    PipeDecipherClient client(pipe, "/b", "ua", true, 7s, log, pipes);
    auto r = client.SendAndRecv("/data", "key");
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r && c.writeError) {
      EXPECT_EQ(r.error(), c.writeError) << c.name;
    }
    EXPECT_EQ(pipes.path_, pipe);
    EXPECT_EQ(pipes.timeout_, std::chrono::nanoseconds(7s));
    EXPECT_EQ(state.closes, 1) << c.name;
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, logging::Level::Error);
    EXPECT_EQ(lines[0].message, closeLine);
  }
}

}  // namespace
}  // namespace agent

// One whole decipher exchange over a Windows pipe, through GetPipeClient()
// with each of the two clients.

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "agent/decipher_client.h"
#include "namedpipes/win32.h"
#include "namedpipes/win32_test_server.h"

namespace namedpipes {
namespace {

using namespace std::chrono_literals;
using testing::Handle;
using testing::ServerRead;
using testing::ServerWrite;
using testing::TestPipe;

// Runs one POST through agent::PipeDecipherClient against a server thread and checks both ends:
// the bytes the server received and the status and body the client returned. ServeOne plays the
// peer on the pipe instance, and the fixture's bool parameter chooses the pipe client through a
// process-wide switch. Recorder accepts every level, so an empty list at the end means the client
// logged nothing.
class Recorder final : public logging::Logger {
 public:
  bool Enabled(logging::Level) const override { return true; }
  void Emit(logging::Op, std::string_view, std::string_view message) override {
    lines.emplace_back(message);
  }
  std::vector<std::string> lines;
};

// Reads one request (head and Content-Length body) and answers `answer`.
std::string ServeOne(HANDLE server, std::string_view answer) {
  std::string req;
  for (;;) {
    auto head = req.find("\r\n\r\n");
    if (head != std::string::npos) {
      auto cl = req.find("Content-Length: ");
      // 16 is the length of "Content-Length: "; stoul stops at the line break after the digits.
      // Without the header the request ends with its head.
      std::size_t len = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
      if (req.size() >= head + 4 + len) break;
    }
    DWORD err = 0;
    std::string chunk = ServerRead(server, 4096, &err);
    // No more bytes will complete the request, so what came is returned unanswered and the test's
    // checks show it.
    if (chunk.empty()) return req;
    req += chunk;
  }
  ServerWrite(server, answer);
  ::FlushFileBuffers(server);
  return req;
}

class DecipherOverPipe : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ForceEventClientForTesting(GetParam()); }
  // The switch outlives the test, so it is put back for the tests that follow.
  void TearDown() override { ForceEventClientForTesting(false); }
};

INSTANTIATE_TEST_SUITE_P(Win32, DecipherOverPipe, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Event" : "CompletionPort"; });

TEST_P(DecipherOverPipe, PostsTheKeyAndReturnsTheAnswer) {
  TestPipe pipe;
  Handle server(pipe.Instance());
  auto served = std::async(std::launch::async, [&] {
    ::ConnectNamedPipe(server.get(), nullptr);  // or already connected
    return ServeOne(server.get(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\na2V5");
  });
  Recorder log;
  agent::PipeDecipherClient client(pipe.path(), "/broker/path", "plugin-agent/1.0", true, 2s, log);
  auto r = client.SendAndRecv("/data", "c3RvcmVkIGtleQ==");
  // Taken before the assertions, so that their messages can show the request.
  std::string req = served.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body.value_or(""), "a2V5");
  EXPECT_TRUE(req.starts_with("POST /data HTTP/1.1\r\n")) << req;
  for (const char* line :
       {"\r\nUser-Agent: plugin-agent/1.0\r\n", "\r\nKestrom-Plugin-Broker-Path: /broker/path\r\n",
        "\r\nKestrom-Plugin-Persist-Data: true\r\n", "\r\nContent-Length: 16\r\n"}) {
    // The line breaks on both sides make this match whole header lines; 16 is the size of the
    // payload sent above.
    EXPECT_NE(req.find(line), std::string::npos) << line << " missing in\n" << req;
  }
  EXPECT_TRUE(req.ends_with("\r\n\r\nc3RvcmVkIGtleQ==")) << req;
  EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace namedpipes

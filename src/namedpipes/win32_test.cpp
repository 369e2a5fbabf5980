// Both Windows pipe clients against pipes served by the test itself.

#include "namedpipes/win32.h"

#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "namedpipes/win32_test_server.h"

namespace namedpipes {
namespace {

using namespace std::chrono_literals;
using testing::Handle;
using testing::ServerRead;
using testing::ServerWrite;
using testing::TestPipe;

enum class Impl { CompletionPort, Event };

support::Result<std::unique_ptr<Conn>> Dial(Impl impl, std::string_view path,
                                            std::chrono::nanoseconds timeout) {
  if (impl == Impl::CompletionPort) return DialPipeCompletionPort(path, timeout);
  auto c = DialTimeout(path, timeout);
  if (!c) return support::Fail(c.error());
  return std::unique_ptr<Conn>(std::move(*c));
}

// A client that holds the pipe's only instance, so that the pipe is busy.
Handle Hog(const TestPipe& pipe) {
  HANDLE h = ::CreateFileW(pipe.wpath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << SystemMessage(::GetLastError());
  return Handle(h);
}

class BothClients : public ::testing::TestWithParam<Impl> {
 protected:
  struct Pair {
    std::unique_ptr<Conn> conn;
    Handle server;
  };

  Pair Connect(const TestPipe& pipe) {
    Pair p;
    p.server = Handle(pipe.Instance());
    auto c = Dial(GetParam(), pipe.path(), 2s);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (c) p.conn = std::move(*c);
    return p;
  }

  // The error of an operation past its deadline.
  void ExpectTimeout(const support::Error& err, const std::string& path) {
    EXPECT_TRUE(err.timeout()) << err.message();
    if (GetParam() == Impl::CompletionPort) {
      EXPECT_EQ(err, ErrTimeout) << err.message();
    } else {
      EXPECT_EQ(err.message(), "Pipe IO timed out waiting for '" + path + "'");
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Win32, BothClients,
                         ::testing::Values(Impl::CompletionPort, Impl::Event),
                         [](const auto& info) {
                           return info.param == Impl::CompletionPort ? "CompletionPort" : "Event";
                         });

TEST_P(BothClients, CarriesBytesBothWaysAndNamesThePipe) {
  TestPipe pipe;
  auto p = Connect(pipe);
  ASSERT_TRUE(p.conn);
  EXPECT_EQ(p.conn->LocalAddr().Network(), "pipe");
  EXPECT_EQ(p.conn->LocalAddr().String(), pipe.path());
  EXPECT_EQ(p.conn->RemoteAddr().String(), pipe.path());
  if (GetParam() == Impl::CompletionPort) {
    EXPECT_EQ(dynamic_cast<Win32MessageBytePipe*>(p.conn.get()), nullptr);
  }

  const std::string big(1 << 20, 'x');  // more than the pipe's buffer holds
  auto server = std::async(std::launch::async, [&] {
    std::string got;
    while (got.size() < big.size()) {
      std::string chunk = ServerRead(p.server.get(), 65536);
      if (chunk.empty()) break;
      got += chunk;
    }
    ServerWrite(p.server.get(), "pong");
    return got;
  });
  auto w = p.conn->Write(big);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(*w, big.size());
  EXPECT_EQ(server.get(), big);
  char buf[8];
  auto r = p.conn->Read(buf);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(std::string(buf, *r), "pong");
}

TEST_P(BothClients, ReadAfterThePeerClosedIsEndOfStream) {
  TestPipe pipe;
  auto p = Connect(pipe);
  ASSERT_TRUE(p.conn);
  ServerWrite(p.server.get(), "ab");
  p.server.reset();
  char buf[8];
  auto r = p.conn->Read(buf);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(std::string(buf, *r), "ab");
  for (int i = 0; i < 2; ++i) {
    r = p.conn->Read(buf);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, 0u);
  }
}

TEST_P(BothClients, CloseTwiceSucceedsAndLaterOperationsFailAsClosed) {
  TestPipe pipe;
  auto p = Connect(pipe);
  ASSERT_TRUE(p.conn);
  EXPECT_FALSE(p.conn->Close());
  EXPECT_FALSE(p.conn->Close());
  char buf[4];
  auto r = p.conn->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrFileClosed);
  EXPECT_EQ(r.error().message(), "file has already been closed");
  auto w = p.conn->Write(std::string_view("a"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), ErrFileClosed);
  // The server sees the client go away.
  DWORD err = 0;
  ServerRead(p.server.get(), 4, &err);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST_P(BothClients, CloseEndsAWaitingRead) {
  TestPipe pipe;
  auto p = Connect(pipe);
  ASSERT_TRUE(p.conn);
  auto reader = std::async(std::launch::async, [&] {
    char buf[4];
    return p.conn->Read(buf);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(p.conn->Close());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrFileClosed);
}

TEST_P(BothClients, PastDeadlineFailsWithoutReadingAndZeroClearsIt) {
  TestPipe pipe;
  auto p = Connect(pipe);
  ASSERT_TRUE(p.conn);
  ServerWrite(p.server.get(), "x");
  ASSERT_FALSE(p.conn->SetReadDeadline(Clock::now() - 1s));
  char buf[8];
  auto r = p.conn->Read(buf);
  ASSERT_FALSE(r.has_value());
  ExpectTimeout(r.error(), pipe.path());
  // Writes have their own deadline.
  ASSERT_TRUE(p.conn->Write(std::string_view("y")).has_value());
  EXPECT_EQ(ServerRead(p.server.get()), "y");

  ASSERT_FALSE(p.conn->SetReadDeadline(Deadline{}));
  r = p.conn->Read(buf);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The byte was still there: the timed-out read never reached the pipe.
  EXPECT_EQ(std::string(buf, *r), "x");
}

TEST_P(BothClients, DeadlineCancelsAWaitingReadAndLaterDataStillArrives) {
  TestPipe pipe;
  auto p = Connect(pipe);
  ASSERT_TRUE(p.conn);
  ASSERT_FALSE(p.conn->SetDeadline(Clock::now() + 150ms));
  char buf[8];
  auto start = Clock::now();
  auto r = p.conn->Read(buf);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  ExpectTimeout(r.error(), pipe.path());
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 2s);

  // The cancelled read is gone for good: it takes none of the next bytes.
  ASSERT_FALSE(p.conn->SetDeadline(Deadline{}));
  ServerWrite(p.server.get(), "late");
  r = p.conn->Read(buf);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(std::string(buf, *r), "late");
}

TEST_P(BothClients, BusyPipeThatFreesUpInTimeIsDialled) {
  TestPipe pipe;
  Handle first(pipe.Instance());
  Handle hog = Hog(pipe);
  Handle second;
  auto start = Clock::now();
  std::thread freer([&] {
    std::this_thread::sleep_for(300ms);
    // A new instance listens before the old one goes, so the pipe never
    // disappears in between.
    second = Handle(pipe.Instance());
    hog.reset();
  });
  auto c = Dial(GetParam(), pipe.path(), 5s);
  freer.join();
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_GE(Clock::now() - start, 250ms);
}

// ---- completion-port client ----

TEST(CompletionPortDial, MissingPipeFailsAtOnceWithThePathError) {
  TestPipe pipe;  // never served
  auto start = Clock::now();
  auto r = DialPipeCompletionPort(pipe.path(), 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "open " + pipe.path() + ": " + SystemMessage(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(r.error().timeout());
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(CompletionPortDial, BusyPipeFailsWithTimeoutAtTheLimit) {
  TestPipe pipe;
  Handle only(pipe.Instance());
  Handle hog = Hog(pipe);
  auto start = Clock::now();
  auto r = DialPipeCompletionPort(pipe.path(), 2s);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrTimeout);
  EXPECT_EQ(r.error().message(), "i/o timeout");
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
}

TEST(CompletionPortDial, MessageReadModeIsRefusedAndTheHandleClosed) {
  TestPipe pipe(PIPE_TYPE_MESSAGE);
  Handle server(pipe.Instance());
  HANDLE h = ::CreateFileW(pipe.wpath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD mode = PIPE_READMODE_MESSAGE;
  ASSERT_TRUE(::SetNamedPipeHandleState(h, &mode, nullptr, nullptr));
  auto r = WrapClientHandle(h, pipe.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + pipe.path() + ": message readmode pipes not supported");
  DWORD err = 0;
  ServerRead(server.get(), 4, &err);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST(CompletionPort, DeadlineSetWhileAReadWaitsEndsIt) {
  TestPipe pipe;
  Handle server(pipe.Instance());
  auto c = DialPipeCompletionPort(pipe.path(), 2s);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto& conn = **c;
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(conn.SetReadDeadline(Clock::now() + 50ms));
  });
  char buf[4];
  auto start = Clock::now();
  auto r = conn.Read(buf);
  setter.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrTimeout);
  EXPECT_GE(Clock::now() - start, 95ms);
  // Until the deadline is set again, reads fail at once.
  r = conn.Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrTimeout);
}

TEST(CompletionPort, MessagePipeSkipsEmptyWritesAndCloseWriteEndsThePeersStream) {
  TestPipe pipe(PIPE_TYPE_MESSAGE);
  Handle server(pipe.Instance());
  auto c = DialPipeCompletionPort(pipe.path(), 2s);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto* conn = dynamic_cast<Win32MessageBytePipe*>(c->get());
  ASSERT_NE(conn, nullptr);

  auto w = conn->Write(std::string_view());
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, 0u);
  ASSERT_TRUE(conn->Write(std::string_view("abc")).has_value());
  // An empty message would have come first and read as the end.
  EXPECT_EQ(ServerRead(server.get()), "abc");

  auto closer = std::async(std::launch::async, [&] { return conn->CloseWrite(); });
  DWORD err = 1;
  EXPECT_EQ(ServerRead(server.get(), 16, &err), "");
  EXPECT_EQ(err, 0u);  // an empty message, not a broken pipe
  EXPECT_FALSE(closer.get());
  EXPECT_EQ(conn->CloseWrite(), ErrPipeWriteClosed);
  EXPECT_EQ(conn->CloseWrite().message(), "pipe has been closed for write");
  w = conn->Write(std::string_view("x"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), ErrPipeWriteClosed);

  // Reading still works after the write side is closed.
  ServerWrite(server.get(), "more");
  char buf[8];
  auto r = conn->Read(buf);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(std::string(buf, *r), "more");
}

// ---- event client ----

std::atomic<int> waitCalls{0};
DWORD waitAnswer = 0;

BOOL WINAPI FakeWait(LPCWSTR, DWORD) {
  ++waitCalls;
  ::SetLastError(waitAnswer);
  return FALSE;
}

TEST(EventDial, TimeoutOfZeroOrLessFailsWithoutTrying) {
  const std::string path = R"(\\.\pipe\tw-never-dialled)";
  for (auto timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1s)}) {
    waitCalls = 0;
    auto r = DialTimeout(path, timeout, FakeWait);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Timed out waiting for pipe '" + path + "' to come available");
    EXPECT_TRUE(r.error().timeout());
    EXPECT_EQ(waitCalls, 0);
  }
}

TEST(EventDial, WaitFailuresEndTheDialAtOnce) {
  const std::string path = R"(\\.\pipe\tw-fake)";
  struct Case {
    DWORD answer;
    std::string message;
  };
  const Case cases[] = {
      {ERROR_BAD_PATHNAME, "Invalid pipe address '" + path + "'."},
      {ERROR_ACCESS_DENIED, SystemMessage(ERROR_ACCESS_DENIED)},
  };
  for (const auto& c : cases) {
    waitCalls = 0;
    waitAnswer = c.answer;
    auto r = DialTimeout(path, 5s, FakeWait);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(r.error().timeout());
    EXPECT_EQ(waitCalls, 1);
  }
}

TEST(EventDial, MissingOrBusyPipeIsRetriedUntilTheTimeout) {
  TestPipe missing;
  TestPipe busy;
  Handle only(busy.Instance());
  Handle hog = Hog(busy);
  for (const TestPipe* pipe : {&missing, &busy}) {
    auto start = Clock::now();
    auto r = DialTimeout(pipe->path(), 500ms);
    auto took = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Timed out waiting for pipe '" + pipe->path() + "' to come available");
    EXPECT_TRUE(r.error().timeout());
    EXPECT_GE(took, 490ms);
    EXPECT_LT(took, 2s);
  }
}

TEST(EventDial, PipeThatAppearsWhileRetryingIsOpenedOnTheNextAttempt) {
  TestPipe pipe;
  Handle server;
  Clock::time_point served;
  std::thread creator([&] {
    std::this_thread::sleep_for(300ms);
    server = Handle(pipe.Instance());
    served = Clock::now();
  });
  auto r = DialTimeout(pipe.path(), 5s);
  auto dialled = Clock::now();
  creator.join();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_LT(dialled - served, 250ms);  // 100 ms between attempts, and slack
}

// ---- the choice ----

TEST(GetPipeClient, UsesTheCompletionPortWhereCancelIoExExistsUnlessForced) {
  ASSERT_FALSE(IsLegacyProcess());  // Windows Vista and later, and Wine
  TestPipe pipe;
  Handle a(pipe.Instance());
  Handle b(pipe.Instance());
  auto c = GetPipeClient().DialPipe(pipe.path(), 2s);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_NE(dynamic_cast<Win32Pipe*>(c->get()), nullptr);

  ForceEventClientForTesting(true);
  auto e = GetPipeClient().DialPipe(pipe.path(), 2s);
  ForceEventClientForTesting(false);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_NE(dynamic_cast<PipeConn*>(e->get()), nullptr);
}

}  // namespace
}  // namespace namedpipes

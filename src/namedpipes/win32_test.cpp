// Both Windows pipe clients against pipes served by the test itself.

#include "namedpipes/win32.h"

#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "namedpipes/conn_contract_test.h"
#include "namedpipes/win32_test_server.h"

namespace namedpipes {
namespace {

using namespace std::chrono_literals;
using contract::ConnContract;
using contract::LiveDeadlineContract;
using testing::Handle;
using testing::ServerRead;
using testing::ServerWrite;
using testing::TestPipe;

// Dials pipes that the test serves itself and checks what each client returns, how long it takes
// and how it fails. Dial hides the choice of client behind one Conn type, so the shared connection
// contract and the busy-pipe test run against both. The other tests call one client's functions
// directly, where the two differ: the completion-port dial fails at once on a missing pipe, while
// the event dial keeps retrying. FakeWait replaces the system's wait where an error has to be
// forced. Time limits are checked with slack on both sides.
enum class Impl { CompletionPort, Event };

support::Result<std::unique_ptr<Conn>> Dial(Impl impl, std::string_view path,
                                            std::chrono::nanoseconds timeout) {
  if (impl == Impl::CompletionPort) return DialPipeCompletionPort(path, timeout);
  auto c = DialTimeout(path, timeout);
  if (!c) return support::Fail(c.error());
  // DialTimeout returns the concrete PipeConn, so ownership is moved into the base type by hand.
  return std::unique_ptr<Conn>(std::move(*c));
}

// A client that holds the pipe's only instance, so that the pipe is busy.
Handle Hog(const TestPipe& pipe) {
  HANDLE h = ::CreateFileW(pipe.wpath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << SystemMessage(::GetLastError());
  return Handle(h);
}

// ---- the connection contract (conn_contract_test.cpp) -----------------------

class Win32Connected final : public contract::ConnectedPipe {
 public:
  // The server instance is created in the initialiser list, before the body dials; without it the
  // completion-port dial would fail at once.
  explicit Win32Connected(Impl impl) : impl_(impl), server_(pipe_.Instance()) {
    auto c = Dial(impl, pipe_.path(), 2s);
    // A constructor cannot use ASSERT, so a failed dial leaves conn_ null and connected() reports
    // it.
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (c) conn_ = std::move(*c);
  }
  bool connected() const { return conn_ != nullptr; }

  Conn& Client() override { return *conn_; }
  const std::string& Path() const override { return pipe_.path(); }
  void PeerWrite(std::string_view data) override { ServerWrite(server_.get(), data); }
  std::string PeerRead(std::size_t max) override {
    DWORD err = 0;
    std::string got = ServerRead(server_.get(), max, &err);
    // A closed client end reads as a broken pipe.
    EXPECT_TRUE(err == 0 || err == ERROR_BROKEN_PIPE) << SystemMessage(err);
    return got;
  }
  void PeerClose() override { server_.reset(); }
  void ExpectTimeout(const support::Error& err) const override {
    EXPECT_TRUE(err.timeout()) << err.message();
    if (impl_ == Impl::CompletionPort) {
      EXPECT_TRUE(err.Is(ErrTimeout)) << err.message();
    } else {
      EXPECT_EQ(err.message(), "Pipe IO timed out waiting for '" + pipe_.path() + "'");
    }
  }

 private:
  Impl impl_;
  // Must stay declared before server_, which is created from it. Destruction runs the other way:
  // connection, server end, pipe.
  TestPipe pipe_;
  Handle server_;
  std::unique_ptr<Conn> conn_;
};

contract::PipeClient Win32Client(const char* name, Impl impl) {
  // Each call builds a new pipe and connection, so no state passes from one contract test to the
  // next. A failed dial gives null.
  return {name, [impl]() -> std::unique_ptr<contract::ConnectedPipe> {
            auto p = std::make_unique<Win32Connected>(impl);
            return p->connected() ? std::move(p) : nullptr;
          }};
}

INSTANTIATE_TEST_SUITE_P(Win32, ConnContract,
                         ::testing::Values(Win32Client("CompletionPort", Impl::CompletionPort),
                                           Win32Client("Event", Impl::Event)),
                         contract::ClientName);
// The event client fixes an operation's wait when it starts.
INSTANTIATE_TEST_SUITE_P(Win32, LiveDeadlineContract,
                         ::testing::Values(Win32Client("CompletionPort", Impl::CompletionPort)), contract::ClientName);

// ---- dialling with either client ----

class BothClients : public ::testing::TestWithParam<Impl> {};

INSTANTIATE_TEST_SUITE_P(Win32, BothClients,
                         ::testing::Values(Impl::CompletionPort, Impl::Event),
                         [](const auto& info) {
                           return info.param == Impl::CompletionPort ? "CompletionPort" : "Event";
                         });

TEST_P(BothClients, BusyPipeThatFreesUpInTimeIsDialled) {
  TestPipe pipe;
  Handle first(pipe.Instance());
  Handle hog = Hog(pipe);
  // Declared outside the thread so that the new instance stays open until the dial is over; it is
  // read by no one before the join.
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
  // The pipe stays busy for 300 ms, so a dial that ends much sooner did not wait for it. 50 ms is
  // slack.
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
  // The limit was 5 s, so a dial that kept retrying a missing pipe would go past this.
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
  EXPECT_TRUE(r.error().Is(ErrTimeout));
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
  // Client handles start in byte read mode, so the mode has to be switched by hand, and only a
  // pipe of the message type accepts this.
  DWORD mode = PIPE_READMODE_MESSAGE;
  ASSERT_TRUE(::SetNamedPipeHandleState(h, &mode, nullptr, nullptr));
  // The handle belongs to WrapClientHandle from here, also when it fails, so the test must not
  // close it.
  auto r = WrapClientHandle(h, pipe.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + pipe.path() + ": message readmode pipes not supported");
  DWORD err = 0;
  // The broken pipe on the server's side is the proof that the refused client handle was closed.
  ServerRead(server.get(), 4, &err);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST(CompletionPortDial, ABytePipeIsNotWrappedForMessages) {
  TestPipe pipe;
  Handle server(pipe.Instance());
  auto c = DialPipeCompletionPort(pipe.path(), 2s);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(dynamic_cast<Win32MessageBytePipe*>(c->get()), nullptr);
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
  EXPECT_TRUE(conn->CloseWrite().Is(ErrPipeWriteClosed));
  EXPECT_EQ(conn->CloseWrite().message(), "pipe has been closed for write");
  w = conn->Write(std::string_view("x"));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(ErrPipeWriteClosed));

  // Reading still works after the write side is closed.
  ServerWrite(server.get(), "more");
  char buf[8];
  auto r = conn->Read(buf);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(std::string(buf, *r), "more");
}

// The port's task serves every open pipe and ends with the last: a read
// waiting on one pipe still completes after another pipe closed, and a
// pipe dialled once all were closed is served by a new task.
TEST(CompletionPort, TheTaskRunsWhileAPipeIsOpen) {
  TestPipe pipe;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Handle serverA(pipe.Instance());
    auto a = DialPipeCompletionPort(pipe.path(), 2s);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    Handle serverB(pipe.Instance());
    auto b = DialPipeCompletionPort(pipe.path(), 2s);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    EXPECT_TRUE(CompletionTaskRunningForTesting());

    auto waiting = std::async(std::launch::async, [&] {
      char buf[8];
      auto r = (*b)->Read(buf);
      return r ? std::string(buf, *r) : r.error().message();
    });
    std::this_thread::sleep_for(100ms);  // the read has gone pending on the port
    a->reset();
    EXPECT_TRUE(CompletionTaskRunningForTesting());
    ServerWrite(serverB.get(), "late");
    EXPECT_EQ(waiting.get(), "late");

    b->reset();
    EXPECT_FALSE(CompletionTaskRunningForTesting());
  }
}

// ---- event client ----

std::atomic<int> waitCalls{0};
// Needs no lock: DialTimeout calls its wait function on the thread that called it, which is the
// test's own.
DWORD waitAnswer = 0;

// Fails each wait with the chosen error, so DialTimeout never gets as far as opening the pipe. The
// error is set last because DialTimeout reads it with GetLastError right after the call.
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
    // The timeout is checked before the first wait, so the fake must not have been called.
    EXPECT_EQ(waitCalls, 0);
  }
}

TEST(EventDial, WaitFailuresEndTheDialAtOnce) {
  const std::string path = R"(\\.\pipe\tw-fake)";
  struct Case {
    DWORD answer;
    std::string message;
  };
  // A bad path name has its own message. Access denied is neither a missing nor a busy pipe, so it
  // takes the general branch and returns the system's text.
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
    // With 5 s allowed, a retry would show up here as a second call.
    EXPECT_EQ(waitCalls, 1);
  }
}

TEST(EventDial, MissingOrBusyPipeIsRetriedUntilTheTimeout) {
  TestPipe missing;
  TestPipe busy;
  Handle only(busy.Instance());
  Handle hog = Hog(busy);
  // The two pipes reach the same error by different ways: the missing one fails each wait at once
  // and is retried after sleeps of up to 100 ms, while the busy one can use up the whole limit in
  // a single wait.
  for (const TestPipe* pipe : {&missing, &busy}) {
    auto start = Clock::now();
    auto r = DialTimeout(pipe->path(), 500ms);
    auto took = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Timed out waiting for pipe '" + pipe->path() + "' to come available");
    EXPECT_TRUE(r.error().timeout());
    // The wait is rounded down to whole milliseconds, so a dial can end slightly before 500 ms.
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
  // Taken before the join, so that waiting for the thread does not count as dialling time. The
  // join then makes served safe to read.
  auto dialled = Clock::now();
  creator.join();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_LT(dialled - served, 250ms);  // 100 ms between attempts, and slack
}

// ---- the choice ----

TEST(GetPipeClient, UsesTheCompletionPortWhereCancelIoExExistsUnlessForced) {
  ASSERT_FALSE(IsLegacyProcess());  // Windows Vista and later, and Wine
  TestPipe pipe;
  // Two instances, because the first connection is still open when the second dial runs and each
  // takes one.
  Handle a(pipe.Instance());
  Handle b(pipe.Instance());
  auto c = GetPipeClient().DialPipe(pipe.path(), 2s);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_NE(dynamic_cast<Win32Pipe*>(c->get()), nullptr);

  ForceEventClientForTesting(true);
  auto e = GetPipeClient().DialPipe(pipe.path(), 2s);
  // Reset before the assertion: a failed ASSERT leaves the test and would keep the event client
  // forced for later ones.
  ForceEventClientForTesting(false);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_NE(dynamic_cast<PipeConn*>(e->get()), nullptr);
}

}  // namespace
}  // namespace namedpipes

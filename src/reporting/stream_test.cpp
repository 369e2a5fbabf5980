// The stream's completion-queue hand-off between the caller and the poller,
// against devkit-receiver on loopback. The stream's probe shows each step
// and holds the poller between its turns, which the test gives out: a held
// poller neither waits on the queue nor takes it back, so which side takes
// a completion is fixed by the test, not by timing.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include "reporting/call_context.h"
#include "reporting/frame.h"
#include "reporting/stream_internal.h"
#include "tarnwell.pb.h"
#include "tests/support/certs.h"
#include "tests/support/receiver_process.h"
#include "tests/support/timing.h"

namespace reporting {
namespace {

using detail::Stream;
using Holder = Stream::Holder;
using testkit::ReceiverProcess;

// gRPC's own fallback, a poll of every channel every 5 seconds, would read
// the connection for a poller that does not: these tests run without it.
[[maybe_unused]] const bool kNoBackupPolling = [] {
  ::setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "0", 1);
  return true;
}();

constexpr const char* kMethod = "/tarnwell.Tarnwell/ReadLog";

// A certificate for the run's receivers, and its CA; removed at the end.
class Certificates : public testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testkit::TempDir>();
    auto ca = testkit::MakeCA("test CA");
    ASSERT_TRUE(ca);
    auto server = testkit::MakeServer(*ca, {"localhost", {"localhost"}, {"127.0.0.1"}});
    ASSERT_TRUE(server);
    caPEM = ca->certPEM;
    cert = dir_->Path("server.pem");
    key = dir_->Path("server.key");
    ASSERT_FALSE(testkit::WriteFile(cert, server->certPEM));
    ASSERT_FALSE(testkit::WriteFile(key, server->keyPEM));
  }
  void TearDown() override { dir_.reset(); }

  std::string caPEM, cert, key;

 private:
  std::unique_ptr<testkit::TempDir> dir_;
};
auto* const kCerts = static_cast<Certificates*>(testing::AddGlobalTestEnvironment(new Certificates));

std::unique_ptr<ReceiverProcess> StartReceiver(const std::vector<std::string>& args = {}) {
  const char* bin = std::getenv("TW_BIN");
  auto r = ReceiverProcess::Start(std::string(bin ? bin : "build/bin") + "/devkit-receiver",
                                  std::filesystem::path(kCerts->cert).parent_path().string(), kCerts->cert,
                                  kCerts->key, args);
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? std::move(*r) : nullptr;
}

std::shared_ptr<grpc::ChannelInterface> ChannelTo(const ReceiverProcess& r) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = kCerts->caPEM;
  return grpc::CreateChannel(r.Address(), grpc::SslCredentials(tls));
}

// One log record as a ReadLog message; `m` holds it until it is written.
detail::Frame LogFrame(tarnwell::Log& m, const std::string& text) {
  m.mutable_records()->add_logs(text);
  return detail::Frame::Message(m);
}

support::Error SendRecord(Stream& s, const std::string& text) {
  tarnwell::Log m;
  return s.Send(LogFrame(m, text));
}

// The steps of one stream's hand-off as its probe reports them, and the
// poller's turns. The poller waits before each turn until the test gives it
// one, except to answer an ask (the caller would wait forever) and once the
// stream closes (its destructor joins the poller).
class Watch {
 public:
  Stream::Probe Probe() {
    return {[this](Holder h, bool ended) {
              std::lock_guard lk(mu_);
              now_ = h;
              if (h == Holder::kCallerPolling) {
                ++callerPolls_;
              } else if (moves_.empty() || moves_.back() != h) {
                moves_.push_back(h);
              }
              if (ended && !endedWith_) endedWith_ = h;
              cv_.notify_all();
            },
            [this] {
              std::unique_lock lk(mu_);
              const auto due = [this] { return free_ || now_ == Holder::kPollerAsked || now_ == Holder::kClosing; };
              cv_.wait(lk, [&] { return due() || turns_ > 0; });
              if (!due()) --turns_;
            }};
  }

  // Lets the poller take one more turn.
  void Turn() {
    std::lock_guard lk(mu_);
    ++turns_;
    cv_.notify_all();
  }

  // Lets the poller run as it does in the product.
  void Free() {
    std::lock_guard lk(mu_);
    free_ = true;
    cv_.notify_all();
  }

  // The moves so far, the caller's own polls left out.
  std::vector<Holder> Moves() {
    std::lock_guard lk(mu_);
    return moves_;
  }
  int CallerPolls() {
    std::lock_guard lk(mu_);
    return callerPolls_;
  }
  // Who held the queue when it returned the call's end.
  std::optional<Holder> EndedWith() {
    std::lock_guard lk(mu_);
    return endedWith_;
  }

  // Wait until the queue is `h`'s, or until it has returned the call's
  // end; false when that has not come within 10 seconds (more under the
  // sanitizers).
  bool WaitFor(Holder h) {
    return Wait([&] { return now_ == h; });
  }
  bool WaitForEnd() {
    return Wait([&] { return endedWith_.has_value(); });
  }

 private:
  bool Wait(const std::function<bool()>& done) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, testkit::Slack(std::chrono::seconds(10)), done);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Holder now_ = Holder::kPoller;
  std::vector<Holder> moves_;
  int callerPolls_ = 0;
  std::optional<Holder> endedWith_;
  int turns_ = 0;
  bool free_ = false;
};

std::vector<std::string> Kinds(const std::vector<nlohmann::json>& recs) {
  std::vector<std::string> k;
  for (const auto& r : recs) k.push_back(r.value("kind", ""));
  return k;
}

TEST(StreamHandOff, TheCallerAsksForTheQueueAndThePollerTakesItBackOnceTheCallerIsQuiet) {
  auto receiver = StartReceiver();
  ASSERT_TRUE(receiver);
  Watch w;
  {
    Stream s(kMethod, w.Probe());
    ASSERT_FALSE(s.Begin(SessionCtx("a_tx"), ChannelTo(*receiver), nullptr));
    // Nobody has polled since the start was issued: the caller asks.
    ASSERT_FALSE(s.AwaitStart());
    EXPECT_EQ(w.Moves(), (std::vector{Holder::kPollerAsked, Holder::kCaller}));

    // A burst: the caller polls the queue itself, asking nobody.
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(SendRecord(s, "r" + std::to_string(i)));
    EXPECT_EQ(w.Moves(), (std::vector{Holder::kPollerAsked, Holder::kCaller}));
    EXPECT_GE(w.CallerPolls(), 6) << "each send looks at the queue before its write and waits for it";

    // The caller away: the poller's turn, a whole quiet spell, takes the
    // queue back.
    w.Turn();
    ASSERT_TRUE(w.WaitFor(Holder::kPoller));

    // Busy again, the caller asks again (the held poller has taken nothing).
    ASSERT_FALSE(SendRecord(s, "r3"));
    EXPECT_FALSE(s.CloseAndRecv());
    EXPECT_EQ(w.Moves(), (std::vector{Holder::kPollerAsked, Holder::kCaller, Holder::kPoller, Holder::kPollerAsked,
                                      Holder::kCaller}));
  }
  EXPECT_EQ(w.Moves(), (std::vector{Holder::kPollerAsked, Holder::kCaller, Holder::kPoller, Holder::kPollerAsked,
                                    Holder::kCaller, Holder::kClosing, Holder::kDrained}));
  EXPECT_EQ(Kinds(receiver->Records()),
            (std::vector<std::string>{"records", "records", "records", "records", "halfclose", "end"}));
}

// Someone reads the connection while the caller is away: the server's end
// is taken by the poller, and the next send fails with it without waiting.
TEST(StreamHandOff, AServersEndWhileTheCallerIsAwayFailsTheNextSend) {
  auto receiver = StartReceiver({"--drop-after", "2"});
  ASSERT_TRUE(receiver);
  Watch w;
  Stream s(kMethod, w.Probe());
  ASSERT_FALSE(s.Begin(SessionCtx("a_tx"), ChannelTo(*receiver), nullptr));
  ASSERT_FALSE(s.AwaitStart());
  ASSERT_FALSE(SendRecord(s, "r0"));
  ASSERT_FALSE(SendRecord(s, "r1"));  // the server ends the call once it has read this one
  // The caller is away: the poller takes the queue back and waits on it.
  w.Free();
  ASSERT_TRUE(w.WaitForEnd()) << "nobody read the connection";
  EXPECT_EQ(w.EndedWith(), Holder::kPoller);
  const auto before = w.Moves();
  EXPECT_EQ(SendRecord(s, "r2").message(), "rpc error: code = Aborted desc = stream dropped after 2 messages");
  EXPECT_EQ(w.Moves(), before) << "the end was known: no ask for the queue";
}

// The destructor cancels a call still open, awaits its end from whichever
// side holds the queue, and drains it; the server sees the cancel while the
// channel is still up.
TEST(StreamHandOff, DestructionCancelsAnOpenCallAndDrainsTheQueue) {
  struct Case {
    const char* name;
    bool pollerHolds;
    bool writeInFlight;
    std::vector<Holder> moves;  // from the destructor on
  } cases[] = {
      {"the caller holds the queue", false, false, {Holder::kClosing, Holder::kDrained}},
      {"the caller holds the queue, a write in flight", false, true, {Holder::kClosing, Holder::kDrained}},
      {"the poller holds the queue",
       true,
       false,
       {Holder::kPollerAsked, Holder::kCaller, Holder::kClosing, Holder::kDrained}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server reads one message, then waits for the call to be cancelled.
    auto receiver = StartReceiver({"--stall-after", "1"});
    ASSERT_TRUE(receiver);
    const auto channel = ChannelTo(*receiver);
    Watch w;
    std::size_t before = 0;
    {
      Stream s(kMethod, w.Probe());
      ASSERT_FALSE(s.Begin(SessionCtx("a_tx"), channel, nullptr));
      ASSERT_FALSE(s.AwaitStart());
      ASSERT_FALSE(SendRecord(s, "r0"));
      ASSERT_TRUE(receiver->WaitFor([](const auto& recs) { return !recs.empty(); }));
      if (c.pollerHolds) {
        w.Turn();
        ASSERT_TRUE(w.WaitFor(Holder::kPoller));
      }
      tarnwell::Log m;
      if (c.writeInFlight) {
        ASSERT_FALSE(s.Issue(LogFrame(m, "r1"), Stream::Flush::kMayHold));
      }
      before = w.Moves().size();
    }
    const auto moves = w.Moves();
    EXPECT_EQ(std::vector(moves.begin() + static_cast<long>(before), moves.end()), c.moves);
    ASSERT_TRUE(receiver->WaitFor([](const auto& recs) { return recs.back().value("kind", "") == "end"; }));
    EXPECT_EQ(receiver->Records().back()["status"], "Canceled");
  }
}

}  // namespace
}  // namespace reporting

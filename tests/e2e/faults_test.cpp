// The built plugin against peers and surroundings that fail: a reporting
// service that is gone, silent or refuses calls; a decipher pipe that is
// missing, impostor-owned, talks nonsense or never answers; databases that
// swallow connections, refuse logins or die mid-query; a services file on a
// read-only or full file system; a query log directory that cannot be made;
// FIFOs and links laid where the plugin's files belong.
// Each case checks the agent's answer, what the receiver got, the query log,
// that the process ends in bounded time and that nothing stored is lost.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <sstream>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scripted_pipe.h"
#include "support/gotext.h"
#include "tests/support/lines_matcher.h"
#include "tests/support/peers_suite.h"
#include "tests/support/plugin_run.h"
#include "tests/support/silent_listener.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testkit;
using nlohmann::json;
using namespace std::chrono_literals;

class Faults : public PeersSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartPeers("faults"));
    if (!Env("TW_DB_USER").empty()) {
      my_ = SealFor(Settings("mysql", "TW_MY_TLS_PORT", Env("TW_DB_PASSWORD")));
      pg_ = SealFor(Settings("postgres", "TW_PG_TLS_PORT", Env("TW_DB_PASSWORD")));
      peers_->defaultServices = ServicesFile({{"my", my_}, {"pg", pg_}});
    }
  }

  static inline Sealed my_, pg_;  // the stored services
};

// The query log holds exactly one record for `service` and `sql` whose error
// is `want`; a `want` ending in "*" gives the error's beginning.
void ExpectOneRecord(const std::vector<std::string>& log, const std::string& service, const std::string& sql,
                     const std::string& want) {
  ASSERT_EQ(log.size(), 1u) << Joined(log);
  if (want.ends_with('*')) {
    const std::string whole = Record(service, sql, want.substr(0, want.size() - 1));
    EXPECT_THAT(log[0], ::testing::StartsWith(whole.substr(0, whole.size() - 1)));
  } else {
    EXPECT_EQ(log[0], Record(service, sql, want));
  }
}

// The description of the one outcome message in `seen`, if any.
std::string Described(const std::vector<std::string>& seen) {
  for (const auto& l : seen) {
    const auto colon = l.find(": ");
    if (colon != std::string::npos && l.find("_ERROR: ") != std::string::npos) return l.substr(colon + 2);
  }
  return "";
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reporting service faults. Unreachable (nothing listens) and silent (the
// connection is taken, the TLS handshake never answered): every action is
// answered 500 within the dial deadline and does nothing else, apart from
// the SQL record. Refused calls and dropped streams: 200, and whatever the
// action did stays done.
TEST_F(Faults, ReportingServiceThatFailsOrIsGone) {
  REQUIRE_DATABASES();
  SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  auto failing = StartReceiver({"--fail", "UpdateService", "--fail", "RemoveService", "--fail", "SQL"});
  auto dropping = StartReceiver({"--drop-after", "3"});
  auto refusing = StartReceiver({"--refuse-confirm"});
  ASSERT_TRUE(failing && dropping && refusing);
  const Sealed other{"b3RoZXI=", "a2V5"};
  const std::string stored = peers_->defaultServices;
  const std::string updated = ServicesFile({{"my", other}, {"pg", pg_}});
  std::string manyRecords;
  for (int i = 0; i < 5000; ++i) manyRecords += fmt::format("record {} {}\n", i, std::string(80, 'r'));
  const std::map<std::string, std::string> logs = {{"100.log", manyRecords}};

  struct Case {
    std::string name, action;
    json payload;                     // without the session id
    std::string receiver;             // "unreachable", "silent", "failing", "dropping", "refusing"
    std::vector<std::string> seen;    // empty for the 500 cases
    std::string servicesAfter = "";   // "": unchanged
    std::map<std::string, std::string> logFiles = {};
  };
  const json sql = {{"service", "pg"}, {"sql", "SELECT 1 AS a"}};
  const json tnc = {{"config", other.cfg}, {"key", other.key}};
  const json add = {{"service", "new"}, {"config", other.cfg}, {"key", other.key}};
  const json upd = {{"service", "my"}, {"config", other.cfg}, {"key", other.key}};
  const json svc = {{"service", "pg"}};
  std::vector<Case> cases;
  for (const std::string& receiver : std::vector<std::string>{"unreachable", "silent"}) {
    cases.push_back({receiver + "-sql", "sql", sql, receiver, {}});
    cases.push_back({receiver + "-test-new", "test_new_connection", tnc, receiver, {}});
    cases.push_back({receiver + "-test-existing", "test_existing_connection", svc, receiver, {}});
    cases.push_back({receiver + "-add", "add_service", add, receiver, {}});
    cases.push_back({receiver + "-read", "read_services", json::object(), receiver, {}});
    cases.push_back({receiver + "-update", "update_service", upd, receiver, {}});
    cases.push_back({receiver + "-remove", "remove_service", svc, receiver, {}});
    cases.push_back({receiver + "-log", "read_log", {{"count", 3}}, receiver, {}, "", logs});
  }
  // The change is made before the outcome is reported: a failed report
  // does not undo it.
  cases.push_back({"update-not-confirmed", "update_service", upd, "failing",
                   {"UpdateService OK: ", "UpdateService end Internal: UpdateService set to fail"}, updated});
  cases.push_back({"remove-not-confirmed", "remove_service", {{"service", "my"}}, "failing",
                   {"RemoveService OK: ", "RemoveService end Internal: RemoveService set to fail"},
                   ServicesFile({{"pg", pg_}})});
  cases.push_back({"sql-stream-refused", "sql", sql, "failing", {"SQL end Internal: SQL set to fail"}});
  // The reader stops when the stream goes: no record is lost or changed.
  cases.push_back({"log-dropped", "read_log", {{"count", 5000}}, "dropping",
                   {"ReadLog log: record 4999 *", "*"}, "", logs});
  cases.push_back({"log-refused", "read_log", {{"count", 2}}, "refusing",
                   {"ReadLog log: r5", "ReadLog log: r4", "ReadLog halfclose",
                    "ReadLog end FailedPrecondition: confirmation refused"},
                   "", {{"200.log", "r4\nr5\n"}}});

  auto receiverOf = [&](const std::string& r) -> ReceiverProcess* {
    if (r == "failing") return failing.get();
    if (r == "dropping") return dropping.get();
    if (r == "refusing") return refusing.get();
    return nullptr;
  };
  const std::string S = "10.1.0.1_";
  std::vector<std::future<Ran>> runs;
  for (const auto& c : cases) {
    RunSpec run;
    run.logFiles = c.logFiles;
    run.chunkKB = 1;
    if (c.receiver == "unreachable") run.receiver = "127.0.0.1:1";
    if (c.receiver == "silent") run.receiver = silent.Address();
    if (auto* r = receiverOf(c.receiver)) run.receiver = r->Address();
    json payload = c.payload;
    payload["sessionID"] = S + c.name;
    runs.push_back(std::async(std::launch::async, [=] { return peers_->Serve(c.action, payload, "rid-" + c.name, run); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Ran ran = runs[i].get();
    const std::string session = S + c.name;
    std::string action = Upper(c.action);
    if (c.action == "sql") action = "SQL";
    if (c.action == "read_log") action = "READ_LOG";
    EXPECT_EQ(ran.result.status, 0);
    EXPECT_EQ(ran.services, c.servicesAfter.empty() ? stored : c.servicesAfter);
    // Reading never changes the query log; SQL adds its one record.
    std::vector<std::string> logBefore;
    for (const auto& [name, content] : c.logFiles) {
      std::istringstream in(content);
      for (std::string l; std::getline(in, l);) logBefore.push_back(l);
    }
    if (c.seen.empty()) {
      const std::string text = ran.result.out.substr(std::min(ran.result.out.size(), ran.result.out.find("\r\n\r\n") + 4));
      EXPECT_EQ(ran.result.out, Refused(500, text));
      EXPECT_THAT(text, ::testing::StartsWith(Trace(action, session) + ", failed to connect to gRPC server: "));
      EXPECT_GE(ran.took, 4500ms);
      EXPECT_LT(ran.took, 9s);
      if (c.action == "sql") {
        ExpectOneRecord(ran.queryLog, "pg", sql["sql"], text);
      } else {
        EXPECT_EQ(ran.queryLog, logBefore);
      }
      continue;
    }
    EXPECT_EQ(ran.result.out, Taken(action, "rid-" + c.name)) << ran.result.err;
    EXPECT_LT(ran.took, 15s);
    auto seen = Seen(*receiverOf(c.receiver), session);
    if (c.name == "log-dropped") {
      // Newest first, then the stream ends after its third message.
      ASSERT_GE(seen.size(), 2u);
      EXPECT_THAT(seen.front(), ::testing::StartsWith("ReadLog log: record 4999 "));
      EXPECT_EQ(seen.back(), "ReadLog end Aborted: stream dropped after 3 messages");
      EXPECT_LT(seen.size(), 1000u) << "the reader went on after the stream was gone";
    } else {
      EXPECT_THAT(seen, Lines(c.seen)) << Joined(seen);
    }
    if (c.action == "sql") {
      ExpectOneRecord(ran.queryLog, "pg", sql["sql"], "failed to *");
    } else {
      EXPECT_EQ(ran.queryLog, logBefore);
    }
  }
}

// A decipher service on a local socket bound by `uid`: records how many
// bytes each connection brought, and never answers.
class ForeignPipe {
 public:
  ForeignPipe(uid_t uid, gid_t gid) {
    name_ = fmt::format("tw-foreign-{}", ::getpid());
    path_ = "/tmp/" + name_;
    ::unlink(path_.c_str());
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(report_, O_CLOEXEC) != 0) return;
    const std::string path = path_;
    const int readyW = ready[1], reportW = report_[1];
    auto pid = Fork([=] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return 2;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path, path.c_str(), path.size());
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) return 3;
      ::chmod(path.c_str(), 0777);
      (void)!::write(readyW, "R", 1);
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return 4;
        long total = 0;
        char buf[512];
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) total += n;
        ::close(c);
        (void)!::write(reportW, &total, sizeof total);
      }
    });
    ::close(ready[1]);
    ::close(report_[1]);
    report_[1] = -1;
    if (!pid) {
      ::close(ready[0]);
      return;
    }
    pid_ = *pid;
    char c = 0;
    up_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~ForeignPipe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)Wait(pid_);  // killed on purpose
    }
    if (report_[0] >= 0) ::close(report_[0]);
    ::unlink(path_.c_str());
  }
  bool Up() const { return up_; }
  std::string Pipe() const { return R"(\\.\pipe\)" + name_; }
  // Bytes of the next connection that ended, or -1 when none ends in time.
  long NextConnection(std::chrono::milliseconds wait) const {
    pollfd p{report_[0], POLLIN, 0};
    long total = -1;
    if (::poll(&p, 1, static_cast<int>(wait.count())) == 1 && ::read(report_[0], &total, sizeof total) != sizeof total) return -1;
    return total;
  }

 private:
  std::string name_, path_;
  pid_t pid_ = -1;
  int report_[2] = {-1, -1};
  bool up_ = false;
};

// Takes one connection, reads the request and holds the line for `hold`
// without answering, then hangs up.
class MutePipe {
 public:
  explicit MutePipe(std::chrono::milliseconds hold) {
    name_ = fmt::format("tw-mute-{}", ::getpid());
    const std::string path = "/tmp/" + name_;
    ::unlink(path.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) return;
    thread_ = std::thread([this, hold] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      pollfd p{c, POLLIN, 0};
      const auto until = std::chrono::steady_clock::now() + hold;
      while (std::chrono::steady_clock::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 1))) == 1 && ::read(c, buf, sizeof buf) <= 0) break;
      }
      ::close(c);
    });
  }
  ~MutePipe() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::unlink(("/tmp/" + name_).c_str());
  }
  std::string Pipe() const { return R"(\\.\pipe\)" + name_; }

 private:
  std::string name_;
  int fd_ = -1;
  std::thread thread_;
};

// The key goes to the agent's decipher service over a local pipe. When that
// pipe is missing, served by a stranger, answers nonsense or keeps silent,
// the request fails with CONFIGURATION_ERROR, is recorded, and the key
// never reaches a stranger.
TEST_F(Faults, DecipherPipeThatIsMissingForeignBrokenOrMute) {
  REQUIRE_DATABASES();
  REQUIRE_ROOT("serving the pipe as another user");
  ForeignPipe foreign(65534, 65534);
  ASSERT_TRUE(foreign.Up()) << "could not serve a pipe as uid 65534";
  fixtures::ScriptedPipe garbage("this is not HTTP\r\n\r\n");
  fixtures::ScriptedPipe empty("");
  const auto hold = 3s;
  MutePipe mute(hold);
  const std::string missing = fmt::format(R"(\\.\pipe\tw-missing-{})", ::getpid());

  struct Case {
    std::string name, pipe, action;
    std::string error;  // the outcome's description; a "*" ending gives its beginning
    std::chrono::milliseconds atLeast = 0ms;
  };
  const std::vector<Case> cases = {
      {"missing", missing, "sql", "open " + missing + ": No such file or directory"},
      {"missing-test", missing, "test_existing_connection", "open " + missing + ": No such file or directory"},
      {"foreign", foreign.Pipe(), "sql",
       "open " + foreign.Pipe() + ": pipe server runs as uid 65534, which is neither root nor this process's user"},
      {"garbage", garbage.pipe(), "sql", "malformed HTTP response \"this is not HTTP\""},
      {"hangs-up", empty.pipe(), "sql", "EOF"},
      // No deadline after the dial: the plugin waits as long as the service
      // holds the line, and ends once it hangs up.
      {"mute", mute.Pipe(), "sql", "EOF", hold},
  };
  const std::string S = "10.1.0.2_";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSpec run;
    run.pipe = c.pipe;
    const std::string session = S + c.name;
    const json payload = {{"service", "pg"}, {"sql", "SELECT 1"}, {"sessionID", session}};
    const Ran ran = peers_->Serve(c.action, payload, "rid-" + c.name, run);
    const std::string method = c.action == "sql" ? "SQL" : "TestConnection";
    EXPECT_EQ(ran.result.out, Taken(c.action == "sql" ? "SQL" : "TEST_EXISTING_CONNECTION", "rid-" + c.name))
        << ran.result.err;
    const auto seen = Seen(Receiver(), session);
    std::vector<std::string> want = {method + " CONFIGURATION_ERROR: " + c.error};
    if (c.action == "sql") want.push_back("SQL halfclose");
    want.push_back(method + " end OK");
    EXPECT_THAT(seen, Lines(want)) << Joined(seen);
    EXPECT_GE(ran.took, c.atLeast);
    EXPECT_LT(ran.took, c.atLeast + 5s);
    if (c.action == "sql") {
      ExpectOneRecord(ran.queryLog, "pg", "SELECT 1", Described(seen));
    }
    EXPECT_EQ(ran.services, peers_->defaultServices);
    if (c.name == "foreign") {
      EXPECT_EQ(foreign.NextConnection(2s), 0) << "the impostor got part of the request";
    }
  }
}

// The database side. A server that takes the connection and never answers
// costs each of the two attempts its 5-second deadline; a refused login
// and a session killed mid-query are reported with the client's text.
TEST_F(Faults, DatabaseThatSwallowsRefusesOrDies) {
  REQUIRE_DATABASES();
  SilentListener hole;
  ASSERT_NE(hole.Port(), 0);
  const std::string holePort = std::to_string(hole.Port());
  const Sealed pgHole = SealFor(SettingsFor("postgres", "127.0.0.1", holePort, "u", "p", "d"));
  const Sealed myHole = SealFor(SettingsFor("mysql", "127.0.0.1", holePort, "u", "p", "d"));
  const Sealed msHole = SealFor(SettingsFor("mssql", "127.0.0.1", holePort, "u", "p", "d"));
  const Sealed myWrong = SealFor(Settings("mysql", "TW_MY_PLAIN_PORT", "not the password"));
  const std::string stored = ServicesFile({{"ms-hole", msHole}, {"my-hole", myHole}, {"my-wrong", myWrong}, {"pg-hole", pgHole}});

  struct Case {
    std::string name, action, service;
    std::string error;  // DB_CONNECTION_ERROR's description; "*" ending: its beginning
    std::chrono::milliseconds atLeast, below;
  };
  const std::vector<Case> cases = {
      {"pg-hole", "sql", "pg-hole", "context deadline exceeded", 9500ms, 13s},
      {"my-hole", "sql", "my-hole", "*", 9500ms, 13s},
      {"ms-hole", "sql", "ms-hole", "*", 9500ms, 13s},
      {"pg-hole-test", "test_existing_connection", "pg-hole", "context deadline exceeded", 9500ms, 13s},
      {"my-wrong-password", "sql", "my-wrong", "Error 1045 (28000): Access denied for user *", 0ms, 5s},
      {"my-wrong-password-test", "test_existing_connection", "my-wrong", "Error 1045 (28000): Access denied for user *", 0ms, 5s},
  };
  const std::string S = "10.1.0.3_";
  std::vector<std::future<Ran>> runs;
  for (const auto& c : cases) {
    RunSpec run;
    run.services = stored;
    const json payload = {{"service", c.service}, {"sql", "SELECT 1"}, {"sessionID", S + c.name}};
    runs.push_back(std::async(std::launch::async, [=] { return peers_->Serve(c.action, payload, "rid-" + c.name, run); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Ran ran = runs[i].get();
    const bool sql = c.action == "sql";
    const std::string method = sql ? "SQL" : "TestConnection";
    EXPECT_EQ(ran.result.out, Taken(sql ? "SQL" : "TEST_EXISTING_CONNECTION", "rid-" + c.name)) << ran.result.err;
    const auto seen = Seen(Receiver(), S + c.name);
    std::vector<std::string> want = {method + " DB_CONNECTION_ERROR: " + c.error};
    if (sql) want.push_back("SQL halfclose");
    want.push_back(method + " end OK");
    EXPECT_THAT(seen, Lines(want)) << Joined(seen);
    EXPECT_GE(ran.took, c.atLeast);
    EXPECT_LT(ran.took, c.below);
    if (sql) {
      ExpectOneRecord(ran.queryLog, c.service, "SELECT 1", Described(seen));
    } else {
      EXPECT_TRUE(ran.queryLog.empty());
    }
    EXPECT_EQ(ran.services, stored);
  }
}

// A host name whose lookup never gets an answer. The plugin runs in a
// mount namespace of its own whose resolv.conf names a loopback address
// where a socket takes the queries and never replies (for 8 seconds per
// lookup). The name lookup is part of the attempt: each attempt still gives
// up after its 5 seconds (left to the client libraries, each lookup ran to
// the resolver's own time-out: about 17 seconds for both attempts).
TEST_F(Faults, NameLookupThatHangsCountsAgainstTheAttemptDeadline) {
  REQUIRE_DATABASES();
  REQUIRE_ROOT("a private resolver configuration");
  const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(0x7f003501);  // 127.0.53.1
  ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  TempDir conf;
  const std::string resolv = conf.Write("resolv.conf", "nameserver 127.0.53.1\noptions timeout:8 attempts:1\n");
  RunSpec run;
  run.wrapper = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                 "mount --bind '" + resolv + "' /etc/resolv.conf && exec \"$0\" \"$@\""};
  const std::string host = "db.tarnwell-faults.example";
  run.services = ServicesFile({{"ms", SealFor(SettingsFor("mssql", host, "1433", "u", "p", "d"))},
                               {"my", SealFor(SettingsFor("mysql", host, "3306", "u", "p", "d"))},
                               {"pg", SealFor(SettingsFor("postgres", host, "5432", "u", "p", "d"))}});
  const std::string S = "10.1.0.7_";
  std::vector<std::future<Ran>> runs;
  const std::vector<std::string> services = {"pg", "my", "ms"};
  for (const auto& service : services) {
    const json payload = {{"service", service}, {"sessionID", S + service}};
    runs.push_back(std::async(std::launch::async,
                              [=] { return peers_->Serve("test_existing_connection", payload, "rid", run); }));
  }
  for (std::size_t i = 0; i < services.size(); ++i) {
    SCOPED_TRACE(services[i]);
    const Ran ran = runs[i].get();
    EXPECT_EQ(ran.result.out, Taken("TEST_EXISTING_CONNECTION", "rid")) << ran.result.err;
    const auto seen = Seen(Receiver(), S + services[i]);
    EXPECT_THAT(seen, Lines(std::vector<std::string>{"TestConnection DB_CONNECTION_ERROR: *", "TestConnection end OK"}))
        << Joined(seen);
    EXPECT_LT(ran.took, 13s) << "the name lookups outlasted the two 5-second attempts: " << Joined(seen);
  }
  ::close(dns);
}

// A database client library that cannot be loaded (each is loaded only when
// a request needs its kind): the plugin runs in a mount namespace of its own
// where the library's file is empty. The attempt fails with an error naming
// the library, and the other kinds are untouched.
TEST_F(Faults, MissingClientLibraryIsNamed) {
  REQUIRE_DATABASES();
  REQUIRE_ROOT("a private mount namespace");
  struct Case {
    std::string service, file, want;
  } cases[] = {
      {"pg", "libpq.so.5", "cannot load the PostgreSQL client library: "},
#ifndef TW_MARIADB_STATIC
      {"my", "libmariadb.so.3", "cannot load the MySQL client library: "},
#endif
      {"ms", "libsybdb.so.5", "cannot load the SQL Server client library: "},
  };
  TempDir dir;
  const std::string empty = dir.Write("empty.so", "");
  const std::string S = "10.1.0.8_";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    RunSpec run;
    // The empty file takes the place of the library's file (the name the
    // loader finds through its cache).
    run.wrapper = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                   "mount --bind '" + empty + "' \"$(/sbin/ldconfig -p | awk -v f=" + c.file +
                       " '$1 == f { print $NF; exit }')\" && exec \"$0\" \"$@\""};
    run.services = ServicesFile({{"ms", SealFor(SettingsFor("mssql", "127.0.0.1", "1", "u", "p", "d"))},
                                 {"my", SealFor(SettingsFor("mysql", "127.0.0.1", "1", "u", "p", "d"))},
                                 {"pg", SealFor(SettingsFor("postgres", "127.0.0.1", "1", "u", "p", "d"))}});
    const json payload = {{"service", c.service}, {"sessionID", S + c.service}};
    const Ran ran = peers_->Serve("test_existing_connection", payload, "rid", run);
    EXPECT_EQ(ran.result.out, Taken("TEST_EXISTING_CONNECTION", "rid")) << ran.result.err;
    const auto seen = Seen(Receiver(), S + c.service);
    ASSERT_EQ(seen.size(), 2u) << Joined(seen);
    // The loader's own words follow, naming the file (with its path when it
    // found one).
    EXPECT_THAT(Described(seen), ::testing::StartsWith(c.want)) << Joined(seen);
    EXPECT_THAT(Described(seen), ::testing::HasSubstr(c.file + ": ")) << Joined(seen);
  }
}

// Runs a client tool of the database servers; its standard output.
std::string Tool(const std::vector<std::string>& argv) {
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  const Result r = Exec(argv[0], args, "", "/");
  EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  return r.out;
}

// The server ends the session while the statement runs: the request fails
// with DB_EXEC_QUERY_ERROR at once instead of waiting for the statement, and
// the record says so.
TEST_F(Faults, DatabaseSessionKilledMidQuery) {
  REQUIRE_DATABASES();
  struct Case {
    std::string name, service, sql;
    std::function<bool(const std::string& tag)> kill;  // true once the session was found and killed
    // What the reporting service sees before the error: PostgreSQL names
    // the columns as the statement starts, MariaDB once a row is ready.
    std::vector<std::string> before = {};
  };
  auto psql = [](const std::string& query) {
    return Tool({"/usr/bin/psql", "-X", "-q", "-A", "-t", "-h", Env("TW_PG_TLS_SOCKET_DIR"), "-p", Env("TW_PG_TLS_PORT"),
                 "-U", "postgres", "-d", "postgres", "-c", query});
  };
  auto mariadb = [](const std::string& query) {
    return Tool({"/usr/bin/mariadb", "--no-defaults", "-S", Env("TW_MY_TLS_SOCKET"), "-u", "root", "-N", "-B", "-e", query});
  };
  const std::vector<Case> cases = {
      {"pg-killed", "pg", "SELECT 'pg-killed-tag' AS tag, pg_sleep(60) AS slept",
       [&](const std::string& tag) {
         return psql(fmt::format("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                                 "WHERE query LIKE '%{}%' AND pid <> pg_backend_pid()",
                                 tag))
                    .starts_with("1");
       },
       {"SQL columns: tag/TEXT slept/VOID"}},
      {"my-killed", "my", "SELECT 'my-killed-tag' AS tag, SLEEP(60) AS slept",
       [&](const std::string& tag) {
         const std::string id = mariadb(fmt::format(
             "SELECT id FROM information_schema.processlist WHERE info LIKE '%{}%' AND id <> CONNECTION_ID()", tag));
         if (id.empty()) return false;
         mariadb("KILL " + id.substr(0, id.find('\n')));
         return true;
       }},
  };
  const std::string S = "10.1.0.4_";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json payload = {{"service", c.service}, {"sql", c.sql}, {"sessionID", S + c.name}};
    auto run = std::async(std::launch::async, [&] { return peers_->Serve("sql", payload, "rid-" + c.name, RunSpec{}); });
    bool killed = false;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!killed && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
      killed = c.kill(c.name + "-tag");
    }
    const auto killedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(killed) << "the statement never showed up on the server";
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the plugin still waits on a killed session";
    EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 5s);
    const Ran ran = run.get();
    EXPECT_EQ(ran.result.out, Taken("SQL", "rid-" + c.name)) << ran.result.err;
    const auto seen = Seen(Receiver(), S + c.name);
    std::vector<std::string> want = c.before;
    want.insert(want.end(), {"SQL DB_EXEC_QUERY_ERROR: *", "SQL halfclose", "SQL end OK"});
    EXPECT_THAT(seen, Lines(want)) << Joined(seen);
    ExpectOneRecord(ran.queryLog, c.service, c.sql, Described(seen));
  }
}

// A small tmpfs mounted on a fresh directory for the length of a test.
class Tmpfs {
 public:
  explicit Tmpfs(const std::string& options) {
    path_ = dir_.path() + "/mnt";
    std::filesystem::create_directory(path_);
    mounted_ = ::mount("tw-test", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  const std::string& Error() const { return error_; }
  const std::string& Path() const { return path_; }
  bool ReadOnly() { return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }
  // Takes every free block, so that the next write fails for want of space.
  void Fill() const {
    const std::string filler = path_ + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }
  // The names in it, but for lock files.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      if (!e.path().filename().string().ends_with(".lock")) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  TempDir dir_;
  std::string path_, error_;
  bool mounted_ = false;
};

// A services file whose directory is read-only, or whose file system is
// full: every change fails with INTERNAL_ERROR and the file keeps its bytes
// (no half-written file, no stray temporary); reading still works.
TEST_F(Faults, ServicesFileThatCannotBeWritten) {
  REQUIRE_DATABASES();
  REQUIRE_ROOT("mounting a small file system");
  const Sealed other{"b3RoZXI=", "a2V5"};
  const std::string stored = peers_->defaultServices;
  struct Case {
    std::string name, action;
    json payload;
    std::string outcome;  // what the receiver got, a "*" ending matching a beginning
  };
  const std::string S = "10.1.0.5_";
  const std::vector<Case> changes = {
      {"add", "add_service", {{"service", "new"}, {"config", other.cfg}, {"key", other.key}}, "AddService INTERNAL_ERROR: *"},
      {"update", "update_service", {{"service", "pg"}, {"config", other.cfg}, {"key", other.key}},
       "UpdateService INTERNAL_ERROR: [UPDATE_SERVICE] TRACE_ID: *"},
      {"remove", "remove_service", {{"service", "my"}}, "RemoveService INTERNAL_ERROR: [REMOVE_SERVICE] TRACE_ID: *"},
  };
  for (const std::string& fault : std::vector<std::string>{"read-only", "full"}) {
    SCOPED_TRACE(fault);
    Tmpfs fs("size=256k,mode=0755");
    ASSERT_TRUE(fs.Mounted()) << fs.Error();
    const std::string file = fs.Path() + "/services.json";
    ASSERT_FALSE(WriteFile(file, stored));
    if (fault == "read-only") {
      ASSERT_TRUE(fs.ReadOnly());
    } else {
      fs.Fill();
    }
    const auto listing = fs.Listing();
    RunSpec run;
    run.keepServices = true;
    run.config = {{"serviceConfigFile", {{"path", file}}}};
    for (const auto& c : changes) {
      SCOPED_TRACE(c.name);
      json payload = c.payload;
      const std::string session = S + fault + "-" + c.name;
      payload["sessionID"] = session;
      const Ran ran = peers_->Serve(c.action, payload, "rid", run);
      EXPECT_EQ(ran.result.out, Taken(Upper(c.action), "rid")) << ran.result.err;
      EXPECT_LT(ran.took, 5s);
      const auto seen = Seen(Receiver(), session);
      EXPECT_THAT(seen, Lines(std::vector<std::string>{c.outcome, "*"})) << Joined(seen);
      EXPECT_EQ(ReadFile(file), stored);
      EXPECT_EQ(fs.Listing(), listing) << "a temporary file was left behind";
    }
    // What is stored can still be used.
    const std::string session = S + fault + "-sql";
    const Ran ran = peers_->Serve("sql", {{"service", "pg"}, {"sql", "SELECT 5 AS a"}, {"sessionID", session}}, "rid", run);
    EXPECT_EQ(ran.result.out, Taken("SQL", "rid")) << ran.result.err;
    EXPECT_THAT(Seen(Receiver(), session), Lines(std::vector<std::string>{"SQL columns: a/INT4", "SQL row: 5", "SQL halfclose", "SQL end OK"}));
  }
  // Start-up cannot create a missing services file on a full disk: it says
  // so in plain text instead of a response, and leaves no partial file.
  Tmpfs fs("size=64k,mode=0755");
  ASSERT_TRUE(fs.Mounted()) << fs.Error();
  fs.Fill();
  RunSpec run;
  run.keepServices = true;
  run.config = {{"serviceConfigFile", {{"path", fs.Path() + "/services.json"}}}};
  const Ran ran = peers_->Serve("read_services", {{"sessionID", S + "startup"}}, "rid", run);
  EXPECT_EQ(ran.result.status, 0);
  EXPECT_FALSE(ran.result.out.empty());
  EXPECT_FALSE(ran.result.out.starts_with("HTTP/")) << ran.result.out;
  EXPECT_THAT(ran.result.out, ::testing::HasSubstr("services.json"));
  EXPECT_EQ(fs.Listing(), std::vector<std::string>{"filler"}) << "start-up left a file behind";
  EXPECT_TRUE(Seen(Receiver(), S + "startup").empty());
}

// The query log on a full disk, and a record some process was killed in
// the middle of: every file ends with its last whole record, and reading
// back never returns half a record or two glued together. A record too
// large for one message (a query of megabytes) goes cut, and those around
// it still arrive.
TEST_F(Faults, QueryLogHoldsWholeRecordsOnly) {
  REQUIRE_DATABASES();
  REQUIRE_ROOT("mounting a small file system");
  Tmpfs fs("size=8m,mode=0777");
  ASSERT_TRUE(fs.Mounted()) << fs.Error();
  const std::string log = fs.Path() + "/100.log";
  ASSERT_FALSE(WriteFile(log, "first record\nsecond record\n"));
  // Full but for one page: the next record only partly fits.
  fs.Fill();
  const std::string filler = fs.Path() + "/filler";
  std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - 8192);
  RunSpec run;
  run.config = {{"dbLog", {{"logsDirPath", fs.Path()}, {"maxFileSizeKB", 4096}, {"defaultRecordsCount", 10}}}};
  const std::string S = "10.1.0.9_";
  const std::string longSql = "SELECT 1 AS a -- " + std::string(20000, 'l');
  Ran ran = peers_->Serve("sql", {{"service", "pg"}, {"sql", longSql}, {"sessionID", S + "full"}}, "rid", run);
  EXPECT_EQ(ran.result.out, Taken("SQL", "rid")) << ran.result.err;
  EXPECT_EQ(ReadFile(log), "first record\nsecond record\n") << "a torn record was left";
  EXPECT_THAT(ran.result.err, ::testing::HasSubstr("failed to save log")) << "the failure is logged";

  // Room again, and a record a killed process left half written.
  std::filesystem::remove(filler);
  ASSERT_FALSE(AppendFile(log, "third record, half wri"));
  ran = peers_->Serve("read_log", {{"count", 10}, {"sessionID", S + "torn"}}, "rid", run);
  EXPECT_THAT(Seen(Receiver(), S + "torn"),
              Lines(std::vector<std::string>{"ReadLog log: second record", "ReadLog log: first record", "ReadLog halfclose",
                                             "ReadLog end OK"}));
  ran = peers_->Serve("sql", {{"service", "pg"}, {"sql", "SELECT 2 AS a"}, {"sessionID", S + "after"}}, "rid", run);
  const auto records = QueryLog(fs.Path());
  ASSERT_EQ(records.size(), 3u) << Joined(records);
  EXPECT_EQ(records[1], "second record");
  EXPECT_EQ(records[2], Record("pg", "SELECT 2 AS a", ""));

  // A record of 5 MiB between two small ones.
  ASSERT_FALSE(AppendFile(log, std::string(5 << 20, 'h') + "\nlast record\n"));
  ran = peers_->Serve("read_log", {{"count", 3}, {"sessionID", S + "huge"}}, "rid", run);
  EXPECT_EQ(ran.result.out, Taken("READ_LOG", "rid")) << ran.result.err;
  const auto seen = Seen(Receiver(), S + "huge");
  ASSERT_EQ(seen.size(), 5u) << seen.size();
  EXPECT_EQ(seen[0], "ReadLog log: last record");
  EXPECT_THAT(seen[1], ::testing::StartsWith("ReadLog log: hhhh"));
  EXPECT_GT(seen[1].size(), (4u << 20) - 64) << "cut to what one message takes";
  EXPECT_LE(seen[1].size(), 4u << 20);
  EXPECT_THAT(seen[2], ::testing::HasSubstr("(pg) START: ["));
  EXPECT_THAT(seen[2], ::testing::HasSubstr("QUERY: \"SELECT 2 AS a\""));
  EXPECT_EQ(seen.back(), "ReadLog end OK");
}

// A result of empty values counts nothing towards the chunk limit: its
// chunks close at the receiver's message limit, and every row arrives.
TEST_F(Faults, ResultOfNullsArrivesWhole) {
  REQUIRE_DATABASES();
  auto counting = StartReceiver({"--count-only"});
  ASSERT_TRUE(counting);
  RunSpec run;
  run.receiver = counting->Address();
  const json payload = {{"service", "pg"}, {"sql", "SELECT NULL::text AS n FROM generate_series(1, 2200000)"},
                        {"sessionID", "10.1.0.10_nulls"}};
  const Ran ran = peers_->Serve("sql", payload, "rid", run);
  EXPECT_EQ(ran.result.out, Taken("SQL", "rid")) << ran.result.err;
  counting->Stop();
  EXPECT_THAT(counting->Output(), ::testing::HasSubstr("rows=2200000 values=2200000 bytes=0 errors=0 status=OK"));
}

// A result larger than the memory the process may have (an address-space
// limit here), and one larger than the operator's cap: the request ends as
// a failed statement, its statement cancelled, with its outcome, its record
// and the agent's answer.
TEST_F(Faults, AResultTooLargeForMemoryOrTheCapFails) {
  REQUIRE_DATABASES();
  const std::string sql = "SELECT g, repeat('x', 1024) AS s FROM generate_series(1, 1000000) AS g";
  struct Case {
    std::string name;
    std::vector<std::string> wrapper;
    json config;
    std::string outcome;
  };
  std::vector<Case> cases = {
      {"cap", {}, {{"maxResultSizeMB", 8}},
       "the result passed maxResultSizeMB (8 MiB) and was abandoned; the statement was cancelled"},
  };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory cannot live under an address-space limit,
  // and its allocator ends the process instead of throwing; the plain build
  // runs this case.
  cases.push_back({"memory", {"/bin/sh", "-c", "ulimit -v 400000 && exec \"$0\" \"$@\""}, nullptr,
                   "the result did not fit in memory; the statement was cancelled"});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSpec run;
    run.wrapper = c.wrapper;
    run.config = c.config;
    const std::string session = "10.1.0.12_" + c.name;
    const Ran ran = peers_->Serve("sql", {{"service", "pg"}, {"sql", sql}, {"sessionID", session}}, "rid", run);
    EXPECT_EQ(ran.result.status, 0);
    EXPECT_EQ(ran.result.out, Taken("SQL", "rid")) << ran.result.err;
    const auto seen = Seen(Receiver(), session);
    EXPECT_THAT(seen, Lines(std::vector<std::string>{"SQL columns: g/INT4 s/TEXT", "SQL DB_EXEC_QUERY_ERROR: " + c.outcome,
                                                     "SQL halfclose", "SQL end OK"}))
        << Joined(seen);
    ExpectOneRecord(ran.queryLog, "pg", sql, c.outcome);
  }
}

// A process killed while it replaced the services file left its copy of
// the sealed settings: the next start removes it.
TEST_F(Faults, TemporaryCopiesOfAKilledProcessGo) {
  REQUIRE_DATABASES();
  RunSpec run;
  std::string left;
  run.after = [&](const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("services.json.tmp-")) left += e.path().filename().string() + " ";
    }
  };
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  TempDir dir;
  peers_->Prepare(dir, run);
  dir.Write("services.json.tmp-" + std::to_string(gone) + "-0", peers_->defaultServices);
  const Result r = peers_->Call(dir.path(), "read_services", {{"sessionID", "10.1.0.11_tmp"}}, "rid", run);
  EXPECT_EQ(r.status, 0);
  run.after(dir.path());
  EXPECT_EQ(left, "");
}

// The query log directory cannot be listed (a file stands where a parent
// should be) or cannot be created (its parent is in /proc). The query still
// runs and is streamed; only its record is lost, and the diagnostic log says
// so. Reading the log back treats an unlistable directory as empty and
// reports one it cannot create.
TEST_F(Faults, QueryLogDirectoryThatCannotBeMade) {
  REQUIRE_DATABASES();
  const std::string S = "10.1.0.6_";
  struct Case {
    std::string name, logsDir, action;
    json payload;
    std::vector<std::string> seen;
  };
  const json sql = {{"service", "pg"}, {"sql", "SELECT 3 AS a"}};
  const std::vector<std::string> rows = {"SQL columns: a/INT4", "SQL row: 3", "SQL halfclose", "SQL end OK"};
  const std::string uncreatable = "/proc/tw-no-such-dir/querylog";
  const std::vector<Case> cases = {
      {"sql-unlistable", "blocker/querylog", "sql", sql, rows},
      {"sql-uncreatable", uncreatable, "sql", sql, rows},
      {"read-unlistable", "blocker/querylog", "read_log", {{"count", 2}},
       {"ReadLog log: no log files found", "ReadLog halfclose", "ReadLog end OK"}},
      {"read-uncreatable", uncreatable, "read_log", {{"count", 2}},
       {"ReadLog INTERNAL_ERROR: " + Trace("READ_LOG", S + "read-uncreatable") + ", failed to read logs, mkdir /proc/tw-no-such-dir: *",
        "ReadLog halfclose", "ReadLog end OK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSpec run;
    run.config = {{"dbLog", {{"logsDirPath", c.logsDir}}}};
    json payload = c.payload;
    payload["sessionID"] = S + c.name;
    TempDir dir;
    peers_->Prepare(dir, run);
    dir.Write("blocker", "a file");
    const auto start = std::chrono::steady_clock::now();
    const Result result = peers_->Call(dir.path(), c.action, payload, "rid", run);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(result.out, Taken(c.action == "sql" ? "SQL" : "READ_LOG", "rid")) << result.err;
    const auto seen = Seen(Receiver(), S + c.name);
    EXPECT_THAT(seen, Lines(c.seen)) << Joined(seen);
    if (c.action == "sql") {
      EXPECT_THAT(result.err, ::testing::HasSubstr("failed to save log"));
    }
    EXPECT_EQ(dir.Read("blocker"), "a file");
    EXPECT_EQ(dir.Read("services.json"), peers_->defaultServices);
  }
}

// Someone who can write the plugin's folders lays a FIFO where the services
// file, its lock file or the newest query log file belongs, or links the
// newest log file to a file elsewhere. Nothing waits on a FIFO: each request
// gets its one answer at once and the outcome names the refused file. The
// query log takes regular files of its folder only: a linked file's lines
// are not streamed, and no record is appended to it.
TEST_F(Faults, FilesLaidInPlaceOfTheStoreOrTheLogAreRefused) {
  const std::string S = "10.1.0.7_";
  const std::string newest = "querylog/9999999999.log";
  const std::string elsewhere = "private secret line\n";
  struct Case {
    std::string name, action;
    json payload;
    std::string fifo;        // made a FIFO, relative to the run's directory
    bool linkNewest = false; // the newest log file links to a private file elsewhere
    std::string refused;     // the file the outcome or the diagnostic line names, and why
  };
  const json add = {{"service", "new"}, {"config", "Y2Zn"}, {"key", "a2V5"}};
  const json sql = {{"service", "nosuch"}, {"sql", "SELECT 1"}};
  const std::vector<Case> cases = {
      {"services-fifo", "read_services", json::object(), "services.json", false, "services.json: not a regular file (named pipe)"},
      {"lock-fifo", "add_service", add, "services.json.lock", false, "services.json.lock: not a regular file (named pipe)"},
      {"log-fifo-read", "read_log", {{"count", 2}}, newest, false, newest + ": not a regular file (named pipe)"},
      {"log-fifo-sql", "sql", sql, newest, false, newest + ": not a regular file (named pipe)"},
      {"log-link-read", "read_log", {{"count", 2}}, "", true, newest + ": not a regular file (symbolic link)"},
      {"log-link-sql", "sql", sql, "", true, newest + ": not a regular file (symbolic link)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, other;
    RunSpec run;
    peers_->Prepare(dir, run);
    std::filesystem::create_directory(dir.path() + "/querylog");
    dir.Write("querylog/1.log", "older record\n");
    if (!c.fifo.empty()) {
      std::filesystem::remove(dir.path() + "/" + c.fifo);
      ASSERT_EQ(::mkfifo((dir.path() + "/" + c.fifo).c_str(), 0666), 0);
    }
    const std::string target = other.Write("private.log", elsewhere);
    ::chmod(target.c_str(), 0600);
    if (c.linkNewest) std::filesystem::create_symlink(target, dir.path() + "/" + newest);
    json payload = c.payload;
    payload["sessionID"] = S + c.name;

    const auto start = std::chrono::steady_clock::now();
    const Result result = peers_->Call(dir.path(), c.action, payload, "rid", run);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(result.out, Taken(Upper(c.action), "rid")) << result.err;
    const auto seen = Seen(Receiver(), S + c.name);
    if (c.action == "sql") {
      EXPECT_THAT(result.err, ::testing::HasSubstr("failed to save log"));
      EXPECT_THAT(result.err, ::testing::HasSubstr(c.refused));
    } else {
      EXPECT_THAT(Described(seen), ::testing::EndsWith(c.refused)) << Joined(seen);
    }
    for (const auto& l : seen) EXPECT_THAT(l, ::testing::Not(::testing::HasSubstr("private secret")));
    EXPECT_EQ(other.Read("private.log"), elsewhere);
    EXPECT_EQ(dir.Read("querylog/1.log"), "older record\n");
  }
}

}  // namespace

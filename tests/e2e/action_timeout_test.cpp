// The operator's bound on an action (actionTimeout, here 3s): whatever the
// action waits on when it passes (a database that stopped in the middle of
// a result or sleeps in a statement, a decipher service that stopped, a
// reporting service that stops reading or never confirms), the statement
// is cancelled on the server, the outcome goes out within the grace, the
// record is written and the agent answered, and the process ends with 0:
// all within the bound and the grace.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tds_server.h"
#include "tests/support/certs.h"
#include "tests/support/lines_matcher.h"
#include "tests/support/peers_suite.h"
#include "tests/support/plugin_run.h"
#include "tests/support/spawn.h"
#include "tests/support/tcp_proxy.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testkit;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr auto kBound = 3s;
// The bound, the grace, and room for a process start and a busy machine.
constexpr auto kMost = kBound + 2s + 3s;

class ActionBound : public PeersSuite {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(StartPeers("bound")); }

  static RunSpec Bounded(std::vector<std::pair<std::string, Sealed>> services, std::string receiver = "") {
    RunSpec run;
    run.services = ServicesFile(services);
    run.receiver = std::move(receiver);
    run.config = {{"actionTimeout", {{"duration", "3s"}}}};
    return run;
  }
};

// A statement server side: whether one whose text holds `marker` still runs.
bool StillRunning(const std::string& kind, const std::string& marker) {
  const std::string sql = kind == "postgres"
                              ? fmt::format("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%{}%' "
                                            "AND pid <> pg_backend_pid()", marker)
                              : fmt::format("SELECT count(*) FROM information_schema.processlist "
                                            "WHERE info LIKE '%{}%' AND id <> connection_id()", marker);
  Result r = kind == "postgres"
                 ? Exec("/usr/bin/psql",
                        {"-X", "-A", "-t", "-h", Env("TW_DB_HOST"), "-p", Env("TW_PG_PLAIN_PORT"), "-U", Env("TW_DB_USER"),
                         "-d", Env("TW_DB_NAME"), "-c", sql},
                        "", "/", false, {"PGPASSWORD=" + Env("TW_DB_PASSWORD"), "PGSSLMODE=disable"})
                 : Exec("/usr/bin/mariadb",
                        {"--no-defaults", "-N", "-B", "-h", Env("TW_DB_HOST"), "-P", Env("TW_MY_PLAIN_PORT"), "-u",
                         Env("TW_DB_USER"), "-p" + Env("TW_DB_PASSWORD"), Env("TW_DB_NAME"), "-e", sql},
                        "", "/", false);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.find_first_not_of("0\n") != std::string::npos;
}

// Databases that stop answering in the middle of a result (a proxy that
// stops relaying), and statements that run longer than the bound. The
// statement is cancelled on the server, and the outcome says so.
TEST_F(ActionBound, EndsAStatementThatOutlastsIt) {
  REQUIRE_DATABASES();
  TcpProxy pg(Env("TW_DB_HOST"), std::stoi(Env("TW_PG_PLAIN_PORT")));
  TcpProxy my(Env("TW_DB_HOST"), std::stoi(Env("TW_MY_PLAIN_PORT")));
  ASSERT_NE(pg.Port(), 0);
  ASSERT_NE(my.Port(), 0);
  // Half a result's worth, then nothing: the server "stops" mid-row.
  pg.PauseAfterServerBytes(200'000);
  my.PauseAfterServerBytes(200'000);
  const std::string user = Env("TW_DB_USER"), pw = Env("TW_DB_PASSWORD"), db = Env("TW_DB_NAME");
  const Sealed pgStalled = SealFor(SettingsFor("postgres", "127.0.0.1", std::to_string(pg.Port()), user, pw, db));
  const Sealed myStalled = SealFor(SettingsFor("mysql", "127.0.0.1", std::to_string(my.Port()), user, pw, db));
  const Sealed pgPlain = SealFor(Settings("postgres", "TW_PG_PLAIN_PORT", pw));
  const Sealed myPlain = SealFor(Settings("mysql", "TW_MY_PLAIN_PORT", pw));
  const RunSpec run = Bounded({{"pg_stalled", pgStalled}, {"my_stalled", myStalled}, {"pg", pgPlain}, {"my", myPlain}});

  struct Case {
    std::string name, kind, service, sql;
    std::string marker;  // the statement's mark, looked for on the server afterwards
  };
  const std::string big = "SELECT g, repeat('x', 200) AS s FROM generate_series(1, 2000000) AS g";
  const std::vector<Case> cases = {
      {"pg-stops-mid-result", "postgres", "pg_stalled", big, ""},
      {"my-stops-mid-result", "mysql", "my_stalled", "SELECT seq, repeat('x', 200) AS s FROM seq_1_to_2000000", ""},
      {"pg-sleeps", "postgres", "pg", "SELECT pg_sleep(30) AS tw_bound_pg", "tw_bound_pg"},
      {"my-sleeps", "mysql", "my", "SELECT SLEEP(30) AS tw_bound_my", "tw_bound_my"},
  };
  std::vector<std::future<Ran>> runs;
  for (const auto& c : cases) {
    const json payload = {{"service", c.service}, {"sql", c.sql}, {"sessionID", "10.3.0.1_" + c.name}};
    runs.push_back(std::async(std::launch::async, [=] { return peers_->Serve("sql", payload, "rid-" + c.name, run); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const Ran ran = runs[i].get();
    EXPECT_EQ(ran.result.status, 0);
    EXPECT_EQ(ran.result.out, Taken("SQL", "rid-" + c.name)) << ran.result.err;
    EXPECT_GE(ran.took, kBound);
    EXPECT_LT(ran.took, kMost);
    const auto seen = Seen(peers_->Receiver(), "10.3.0.1_" + c.name);
    ASSERT_FALSE(seen.empty());
    const std::string outcome = "SQL DB_EXEC_QUERY_ERROR: timed out after 3s; the statement was cancelled";
    EXPECT_THAT(seen, ::testing::Contains(outcome)) << Joined(seen);
    EXPECT_EQ(seen.back(), "SQL end OK") << Joined(seen);
    ASSERT_EQ(ran.queryLog.size(), 1u);
    EXPECT_EQ(ran.queryLog[0], Record(c.service, c.sql, "timed out after 3s; the statement was cancelled"));
    if (!c.marker.empty()) {
      EXPECT_FALSE(StillRunning(c.kind, c.marker)) << "the statement still runs";
    }
  }
}

// The decipher service stopped (SIGSTOP) while the key was on its way: the
// settings cannot be read, as for any decipher failure.
TEST_F(ActionBound, EndsTheWaitForAStoppedDecipherService) {
  REQUIRE_DATABASES();
  auto stopped = DecipherProcess::Start(fmt::format(R"(\\.\pipe\tw-bound-stopped-{})", ::getpid()),
                                        peers_->Dir() + "/key.pem");
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  ASSERT_EQ(::kill((*stopped)->Pid(), SIGSTOP), 0);
  RunSpec run = Bounded({{"pg", SealFor(Settings("postgres", "TW_PG_PLAIN_PORT", Env("TW_DB_PASSWORD")))}});
  run.pipe = (*stopped)->Pipe();
  const json payload = {{"service", "pg"}, {"sql", "SELECT 1"}, {"sessionID", "10.3.0.2_decipher"}};
  const Ran ran = peers_->Serve("sql", payload, "rid-decipher", run);
  ::kill((*stopped)->Pid(), SIGCONT);
  EXPECT_EQ(ran.result.status, 0);
  EXPECT_EQ(ran.result.out, Taken("SQL", "rid-decipher")) << ran.result.err;
  EXPECT_GE(ran.took, kBound);
  EXPECT_LT(ran.took, kMost);
  const auto seen = Seen(peers_->Receiver(), "10.3.0.2_decipher");
  EXPECT_THAT(seen, Lines(std::vector<std::string>{"SQL CONFIGURATION_ERROR: timed out after 3s", "SQL halfclose", "SQL end OK"}))
      << Joined(seen);
  ASSERT_EQ(ran.queryLog.size(), 1u);
  EXPECT_EQ(ran.queryLog[0], Record("pg", "SELECT 1", "timed out after 3s"));
}

// A reporting service that stops reading a stream (it still answers the
// connection's pings), and one that takes everything and never confirms:
// the link itself is what waits, so no outcome can go; the record says
// why, and the agent's answer is the one a failed stream gets.
TEST_F(ActionBound, EndsTheWaitForAReportingServiceThatStopsOrNeverConfirms) {
  REQUIRE_DATABASES();
  auto stalling = peers_->StartReceiver({"--stall-after", "5"});
  auto silent = peers_->StartReceiver({"--confirm-delay", "1h"});
  ASSERT_TRUE(stalling && silent);
  const Sealed pg = SealFor(Settings("postgres", "TW_PG_PLAIN_PORT", Env("TW_DB_PASSWORD")));
  struct Case {
    std::string name, action, receiver, sql, record;
  };
  const std::string rows = "SELECT g, repeat('r', 500) FROM generate_series(1, 200000) AS g";
  const std::vector<Case> cases = {
      {"stops-reading", "sql", (*stalling)->Address(), rows, "failed to send chunk: timed out after 3s"},
      {"never-confirms", "sql", (*silent)->Address(), "SELECT 1", "failed to receive confirmation: timed out after 3s"},
      {"never-confirms-test", "test_existing_connection", (*silent)->Address(), "", ""},
  };
  std::vector<std::future<Ran>> runs;
  for (const auto& c : cases) {
    RunSpec run = Bounded({{"pg", pg}}, c.receiver);
    run.chunkKB = 1;
    json payload = {{"service", "pg"}, {"sessionID", "10.3.0.3_" + c.name}};
    if (c.action == "sql") payload["sql"] = c.sql;
    runs.push_back(std::async(std::launch::async, [=] { return peers_->Serve(c.action, payload, "rid-" + c.name, run); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const Ran ran = runs[i].get();
    EXPECT_EQ(ran.result.status, 0);
    EXPECT_EQ(ran.result.out, Taken(c.action == "sql" ? "SQL" : "TEST_EXISTING_CONNECTION", "rid-" + c.name))
        << ran.result.err;
    EXPECT_GE(ran.took, kBound);
    EXPECT_LT(ran.took, kMost);
    if (c.action == "sql") {
      ASSERT_EQ(ran.queryLog.size(), 1u);
      EXPECT_EQ(ran.queryLog[0], Record("pg", c.sql, c.record));
    }
  }
}

// SQL Server, against the scripted server: a statement it never answers
// gets its attention (the cancel), and the connection is given up.
TEST_F(ActionBound, SendsSqlServerAnAttention) {
  TW_REQUIRE_TOOL(fixtures::TdsServer::Available(), "the TDS fixture (/usr/bin/python3)");
  const TempDir dir;
  auto cert = MakeSelfSigned({"localhost", {"localhost"}, {}});
  ASSERT_TRUE(cert.has_value());
  dir.Write("tds.pem", cert->certPEM);
  dir.Write("tds.key", cert->keyPEM);
  fixtures::TdsServerOptions o;
  o.dir = dir.path();
  o.certFile = dir.path() + "/tds.pem";
  o.keyFile = dir.path() + "/tds.key";
  o.scenarios = {{"WAITFOR DELAY '01:00:00'", json::array({{{"stall", true}}})}};
  auto tds = fixtures::TdsServer::Start(o);
  ASSERT_TRUE(tds.has_value()) << tds.error().message();
  const Sealed ms = SealFor(SettingsFor("mssql", "localhost", std::to_string((*tds)->Port()), "u", "p", "d"));
  const json payload = {{"service", "ms"}, {"sql", "WAITFOR DELAY '01:00:00'"}, {"sessionID", "10.3.0.4_mssql"}};
  const Ran ran = peers_->Serve("sql", payload, "rid-mssql", Bounded({{"ms", ms}}));
  EXPECT_EQ(ran.result.status, 0);
  EXPECT_EQ(ran.result.out, Taken("SQL", "rid-mssql")) << ran.result.err;
  EXPECT_GE(ran.took, kBound);
  EXPECT_LT(ran.took, kMost);
  const auto seen = Seen(peers_->Receiver(), "10.3.0.4_mssql");
  EXPECT_THAT(seen, ::testing::Contains("SQL DB_EXEC_QUERY_ERROR: timed out after 3s; the statement was cancelled"))
      << Joined(seen);
  ASSERT_EQ(ran.queryLog.size(), 1u);
  bool attention = false;
  for (const auto& r : (*tds)->WaitRecords(2)) attention |= r.value("attention", false);
  EXPECT_TRUE(attention) << "no attention reached the server";
}

}  // namespace

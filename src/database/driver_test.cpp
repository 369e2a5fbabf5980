// Runs against the throw-away servers of scripts/test-servers (their
// addresses come from TW_* variables; scripts/test exports them) and, for
// what statements give, also against the scripted SQL Server of
// tests/fixtures.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/database.h"
#include "tests/support/plugin_run.h"
#include "database/guard/peer_trust.h"
#include "database/driver_test_support.h"

namespace database {
namespace {

using ::testing::HasSubstr;
using Meta = tarnwell::Data::Metadata;
using testkit::MetaSink;

using testkit::Env;

services::ConnectionSettings Cfg(const std::string& kind, bool tlsServer) {
  const bool pg = kind == "postgres";
  const char* port = pg ? (tlsServer ? "TW_PG_TLS_PORT" : "TW_PG_PLAIN_PORT")
                        : (tlsServer ? "TW_MY_TLS_PORT" : "TW_MY_PLAIN_PORT");
  return services::ConnectionSettings{kind, Env("TW_DB_HOST"), Env(port), Env("TW_DB_USER"), Env("TW_DB_PASSWORD"),
                        Env("TW_DB_NAME")};
}

// Takes every chunk of a pipe on a thread, as the result stream does.
std::vector<std::string> Drain(pipeline::Pipe& pipe, const std::function<void()>& produce) {
  std::vector<std::string> values;
  std::thread consumer([&] {
    while (auto c = pipe.Next())
      for (const std::string_view v : *c) values.emplace_back(v);
  });
  produce();
  pipe.CloseIn();
  consumer.join();
  return values;
}

class DriverTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { REQUIRE_DATABASES(); }
  std::string kind() const { return GetParam(); }

  // Opened against the server without TLS.
  std::unique_ptr<Driver> OpenPlain() {
    auto d = New();
    auto err = d->Open(Cfg(kind(), false));
    EXPECT_FALSE(err) << err.message();
    return d;
  }
};

INSTANTIATE_TEST_SUITE_P(Kinds, DriverTest, ::testing::Values("postgres", "mysql"));

TEST_P(DriverTest, OpensWithTlsAndFallsBackToPlain) {
  for (bool tlsServer : {true, false}) {
    auto d = New();
    // The test password holds ; ' = blanks and ?tls=false: spliced into a
    // connection text it would break the login or change the TLS setting.
    EXPECT_THAT(Env("TW_DB_PASSWORD"), HasSubstr("?tls="));
    auto err = d->Open(Cfg(kind(), tlsServer));
    EXPECT_FALSE(err) << (tlsServer ? "tls server: " : "plain server: ") << err.message();
    EXPECT_FALSE(d->Close());
  }
}

// The keepalive settings of this process's TCP sockets connected to `port`.
struct Probes {
  int on = 0, idle = 0, interval = 0, count = 0;
};
std::vector<Probes> ProbesOfSocketsTo(int port) {
  std::vector<Probes> out;
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port) != port) continue;
    Probes p;
    socklen_t n = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &p.on, &n);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &p.idle, &n);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &p.interval, &n);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &p.count, &n);
    out.push_back(p);
  }
  return out;
}

// A server or network that vanished is noticed without any bound: the
// connection probes a quiet peer after 30 s, every 10 s, 3 times.
TEST_P(DriverTest, ConnectionsProbeAQuietPeer) {
  for (bool tlsServer : {true, false}) {
    auto d = New();
    const auto cfg = Cfg(kind(), tlsServer);
    ASSERT_FALSE(d->Open(cfg));
    const auto probes = ProbesOfSocketsTo(std::stoi(cfg.Port));
    ASSERT_EQ(probes.size(), 1u) << (tlsServer ? "tls" : "plain");
    EXPECT_EQ(probes[0].on, 1);
    EXPECT_EQ(probes[0].idle, 30);
    EXPECT_EQ(probes[0].interval, 10);
    EXPECT_EQ(probes[0].count, 3);
    EXPECT_FALSE(d->Close());
  }
}

// A result that passes the operator's cap is abandoned at once, its
// statement cancelled; the connection closes cleanly after.
TEST_P(DriverTest, AResultPastTheCapIsAbandoned) {
  auto d = New({}, nullptr, 1);
  ASSERT_FALSE(d->Open(Cfg(kind(), false)));
  const std::string sql = kind() == "postgres" ? "SELECT repeat('x', 1000) FROM generate_series(1, 200000)"
                                               : "SELECT repeat('x', 1000) FROM seq_1_to_200000";
  MetaSink sink;
  const auto start = std::chrono::steady_clock::now();
  auto r = d->ExecSQL(sql, pipeline::Pipe(64), sink.sender());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "the result passed maxResultSizeMB (1 MiB) and was abandoned; the statement was cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(d->Close());
}

TEST_P(DriverTest, WrongPasswordReportsThePlainAttempt) {
  auto cfg = Cfg(kind(), false);
  cfg.Password = "wrong";
  auto d = New();
  auto err = d->Open(cfg);
  ASSERT_TRUE(err);
  if (kind() == "postgres") {
    EXPECT_THAT(err.message(), HasSubstr("password authentication failed"));
  } else {
    EXPECT_THAT(err.message(), HasSubstr("Access denied"));
  }
}

TEST_P(DriverTest, CancelledPipeBeforeMetadataGivesEmptyResultWithoutError) {
  auto d = OpenPlain();
  ASSERT_TRUE(
      d->ExecSQL("CREATE TEMPORARY TABLE t_cancel (x INT)", pipeline::Pipe(1), {}).error().Is(ErrQueryResultEmpty));
  pipeline::Pipe pipe(64);
  pipe.Cancel();
  support::Chan<Meta> nobody;  // never received from
  const std::string sql = kind() == "postgres"
                              ? "WITH ins AS (INSERT INTO t_cancel VALUES (7) RETURNING x) SELECT x FROM ins"
                              : "SELECT 1 FROM (SELECT 1 AS z) s";
  auto r = d->ExecSQL(sql, pipe, support::Sender<Meta>::Of(nobody));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Rows(), 0u);
  if (kind() == "postgres") {
    MetaSink sink;
    auto c = d->ExecSQL("SELECT x FROM t_cancel", pipeline::Pipe(1), sink.sender());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->ToVectors(), (std::vector<std::vector<std::string>>{{"7"}}));  // the query ran
  }
}

TEST_P(DriverTest, ProcessDataFeedsEveryRowAndStopsWhenCancelled) {
  auto d = OpenPlain();
  MetaSink sink;
  const std::string sql = kind() == "postgres" ? "SELECT g, repeat('v', 100) FROM generate_series(1, 1000) g"
                                               : "SELECT seq, REPEAT('v', 100) FROM seq_1_to_1000";
  auto r = d->ExecSQL(sql, pipeline::Pipe(1), sink.sender());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->Rows(), 1000u);
  ASSERT_FALSE(d->Close());

  pipeline::Pipe pipe(1);
  auto values = Drain(pipe, [&] { d->ProcessData(pipe, *r); });
  ASSERT_EQ(values.size(), 2000u);
  EXPECT_EQ(values[0], "1");
  EXPECT_EQ(values[1998], "1000");
  EXPECT_EQ(values[1999], std::string(100, 'v'));

  // A cancelled pipe takes no row: the consumer sees nothing at all.
  pipeline::Pipe cancelled(1);
  cancelled.Cancel();
  const auto after = Drain(cancelled, [&] { d->ProcessData(cancelled, *r); });
  EXPECT_TRUE(after.empty()) << after.size() << " values went in after cancellation";
}

// ---- what statements give, for every kind ----------------------------------

// The same statements in each database's dialect. PostgreSQL and MySQL are
// the servers of scripts/test-servers; SQL Server is the scripted server of
// tests/fixtures, which answers each text as `script` says.
struct Dialect {
  std::string kind;
  bool tls = false;  // against the server that takes TLS connections only
  // Statements that yield no result set, and a query whose one value shows
  // that they ran ("2"); without one, the scripted server's record of the
  // batches it received shows it.
  std::vector<std::string> noResultSet;
  std::string ranQuery{};
  std::string columnsWithoutRows;  // columns "a" and "b", no rows
  std::vector<std::string> columnTypes;
  std::string twoResultSets;  // "a": 1 and 2, then a second result set
  std::string failing;        // fails before any column is known
  ::testing::Matcher<std::string> failure;
  std::string failingAfterRows;  // rows 1 and 2 come before the failure
  ::testing::Matcher<std::string> failureAfterRows;
  // Rows 1 to 3 of n, a value of bigSize characters ending in n, "v" n, and
  // NULL in row 2 (else "x"): RowsWant.
  std::string rows;
  std::size_t bigSize = 0;
  nlohmann::json script = nlohmann::json::object();
};

std::string NameOf(const Dialect& d) { return d.tls ? d.kind + "_tls" : d.kind; }
void PrintTo(const Dialect& d, std::ostream* os) { *os << NameOf(d); }

// Asked after each statement: the connection is still usable.
constexpr const char* kAfterwards = "SELECT 3 AS c";

std::vector<Dialect> Dialects() {
  using ::testing::Eq;
  using json = nlohmann::json;
  auto column = [](const char* name, const char* type) { return json{{"name", name}, {"type", type}}; };
  const Dialect postgres{
      .kind = "postgres",
      .noResultSet = {"CREATE TEMPORARY TABLE t_upd (x INT)", "INSERT INTO t_upd VALUES (1), (2)"},
      .ranQuery = "SELECT COUNT(*) FROM t_upd",
      .columnsWithoutRows = "SELECT 1 AS a, 'x' AS b FROM (SELECT 1 AS z) s WHERE 1 = 0",
      .columnTypes = {"INT4", "TEXT"},
      .twoResultSets = "SELECT 1 AS a UNION ALL SELECT 2; SELECT 'second' AS b, 3 AS c",
      .failing = "SELEC 1",
      .failure = HasSubstr("syntax"),
      .failingAfterRows = "SELECT 10 / (3 - g) AS v FROM generate_series(1, 5) g",
      .failureAfterRows = HasSubstr("division by zero"),
      // Each row larger than the answer's read buffer, which moves.
      .rows = "SELECT g, repeat('b', 299999) || g, 'v' || g, CASE WHEN g = 2 THEN NULL ELSE 'x' END "
              "FROM generate_series(1, 3) g",
      .bigSize = 300000,
  };
  Dialect mysql = postgres;
  mysql.kind = "mysql";
  mysql.columnTypes = {"INT", "VARCHAR"};
  mysql.failingAfterRows = "SELECT (SELECT s.seq FROM seq_1_to_3 s WHERE s.seq <= t.seq) AS v FROM seq_1_to_5 t";
  mysql.failureAfterRows = HasSubstr("Subquery returns more than 1 row");
  mysql.rows = "SELECT seq, CONCAT(REPEAT('b', 299999), seq), CONCAT('v', seq), IF(seq = 2, NULL, 'x') "
               "FROM seq_1_to_3";
  const Dialect mssql{
      .kind = "mssql",
      .noResultSet = {"UPDATE t SET x = 1"},
      .columnsWithoutRows = "SELECT a, b FROM t WHERE 1 = 0",
      .columnTypes = {"INT", "NVARCHAR"},
      .twoResultSets = "SELECT 1 AS a UNION ALL SELECT 2; SELECT 'second' AS b",
      .failing = "SELECT * FROM missing",
      .failure = Eq("mssql: Invalid object name 'missing'."),
      .failingAfterRows = "SELECT 10 / (3 - n) FROM t",
      .failureAfterRows = Eq("mssql: Divide by zero error encountered."),
      .rows = "SELECT n, big, s, maybe FROM t",
      .bigSize = 100,
      .script =
          {
              {"UPDATE t SET x = 1", json::array({{{"rowcount", 2}}})},
              {"SELECT a, b FROM t WHERE 1 = 0",
               json::array({{{"columns", {column("a", "int"), column("b", "nvarchar")}}, {"rows", json::array()}}})},
              {"SELECT 1 AS a UNION ALL SELECT 2; SELECT 'second' AS b",
               json::array({{{"columns", {column("a", "int")}}, {"rows", {{1}, {2}}}},
                            {{"columns", {column("b", "varchar")}}, {"rows", {{"second"}}}}})},
              {kAfterwards, json::array({{{"columns", {column("c", "int")}}, {"rows", {{3}}}}})},
              {"SELECT 10 / (3 - n) FROM t",
               json::array({{{"columns", {column("v", "int")}},
                             {"rows", {{5}, {10}}},
                             {"error", {{"number", 8134}, {"message", "Divide by zero error encountered."}}}}})},
              {"SELECT * FROM missing",
               json::array({{{"error", {{"number", 208}, {"message", "Invalid object name 'missing'."}}}}})},
              {"SELECT n, big, s, maybe FROM t",
               json::array({{{"columns", {column("n", "int"), column("big", "nvarchar"), column("s", "varchar"),
                                          column("maybe", "varchar")}},
                             {"rows",
                              {{1, std::string(99, 'b') + "1", "v1", "x"},
                               {2, std::string(99, 'b') + "2", "v2", nullptr},
                               {3, std::string(99, 'b') + "3", "v3", "x"}}}}})},
          },
  };
  // PostgreSQL's answer is read from libpq's TLS session there.
  Dialect postgresTls = postgres;
  postgresTls.tls = true;
  return {postgres, postgresTls, mysql, mssql};
}

class DriverStatements : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    const Dialect& d = GetParam();
    if (d.kind == "mssql") {
      TW_REQUIRE_TOOL(fixtures::TdsServer::Available(), "the TDS fixture (/usr/bin/python3)");
      SetDatabaseRootsForTests(testkit::TestCerts().caFile);
      fixtures::TdsServerOptions o;
      o.scenarios = d.script;
      tds_ = testkit::StartTds(o);
      ASSERT_TRUE(tds_);
      cfg_ = testkit::TdsSettings(*tds_);
    } else {
      REQUIRE_DATABASES();
      cfg_ = Cfg(d.kind, d.tls);
    }
    driver_ = New();
    auto err = driver_->Open(cfg_);
    ASSERT_FALSE(err) << err.message();
  }
  void TearDown() override {
    if (tds_) SetDatabaseRootsForTests("");
  }

  support::Result<ResultSet> Exec(const std::string& sql) { return driver_->ExecSQL(sql, pipeline::Pipe(1), sink_.sender()); }

  void ExpectStillUsable() {
    auto r = driver_->ExecSQL(kAfterwards, pipeline::Pipe(1), MetaSink().sender());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->ToVectors(), (std::vector<std::vector<std::string>>{{"3"}}));
  }

  services::ConnectionSettings cfg_;
  std::unique_ptr<fixtures::TdsServer> tds_;
  std::unique_ptr<Driver> driver_;
  MetaSink sink_;
};

INSTANTIATE_TEST_SUITE_P(Kinds, DriverStatements, ::testing::ValuesIn(Dialects()),
                         [](const auto& info) { return NameOf(info.param); });

TEST_P(DriverStatements, WithoutResultSetTheyRunAndYieldQueryResultEmpty) {
  const Dialect& d = GetParam();
  for (const auto& sql : d.noResultSet) {
    auto r = Exec(sql);
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_TRUE(r.error().Is(ErrQueryResultEmpty)) << sql << ": " << r.error().message();
  }
  EXPECT_TRUE(sink_.got.empty());
  if (!d.ranQuery.empty()) {
    auto r = Exec(d.ranQuery);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->ToVectors(), (std::vector<std::vector<std::string>>{{"2"}}));
  } else {
    EXPECT_FALSE(driver_->Close());
    const auto recs = tds_->WaitRecords(1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["batches"].get<std::vector<std::string>>(), d.noResultSet);
  }
}

TEST_P(DriverStatements, ColumnsWithoutRowsSendMetadataAndPutNothing) {
  auto r = Exec(GetParam().columnsWithoutRows);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Rows(), 0u);
  ASSERT_EQ(sink_.got.size(), 1u);
  ASSERT_EQ(sink_.got[0].meta_size(), 2);
  EXPECT_EQ(sink_.got[0].meta(0).name(), "a");
  EXPECT_EQ(sink_.got[0].meta(1).name(), "b");
  EXPECT_EQ(std::vector<std::string>({sink_.got[0].meta(0).dbtype(), sink_.got[0].meta(1).dbtype()}),
            GetParam().columnTypes);
  ASSERT_FALSE(driver_->Close());
  pipeline::Pipe pipe(64);
  auto values = Drain(pipe, [&] { driver_->ProcessData(pipe, *r); });
  EXPECT_TRUE(values.empty());
}

TEST_P(DriverStatements, BatchGivesOnlyItsFirstResultSet) {
  auto r = Exec(GetParam().twoResultSets);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->ToVectors(), (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
  ASSERT_EQ(sink_.got.size(), 1u);
  EXPECT_EQ(sink_.got[0].meta_size(), 1);
  // The later results were consumed.
  ExpectStillUsable();
}

TEST_P(DriverStatements, FailingStatementSendsNoMetadata) {
  auto r = Exec(GetParam().failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), GetParam().failure);
  EXPECT_TRUE(sink_.got.empty());
  ExpectStillUsable();
}

TEST_P(DriverStatements, FailureAfterSomeRowsFailsTheQuery) {
  auto r = Exec(GetParam().failingAfterRows);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), GetParam().failureAfterRows);
  EXPECT_EQ(sink_.got.size(), 1u);  // the columns were known before the failure
  ExpectStillUsable();
}

// PostgreSQL's answer as its server sends it, read past libpq, without and
// with TLS.
// A row's values, as a client hands them over, stay valid together until
// the next row is asked for, whatever the client does with its buffers
// (client.h): each value is read only after all of the row's were taken.
TEST_P(DriverStatements, ARowsValuesStayValidUntilTheNextRow) {
  const Dialect& d = GetParam();
  const auto kind = KindNamed(d.kind);
  ASSERT_TRUE(kind);
  Attempt attempt;
  attempt.mode = d.tls || d.kind == "mssql" ? AttemptMode::kTlsFirst : AttemptMode::kPlainSecond;
  auto conn = ClientOf(*kind).Connect(cfg_, attempt, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto rows = (*conn)->Query(d.rows);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ((*rows)->Columns().size(), 4u);
  std::vector<std::vector<std::string>> got;
  while ((*rows)->Next()) {
    std::vector<std::optional<std::string_view>> views;
    for (std::size_t i = 0; i < 4; ++i) views.push_back((*rows)->Value(i));
    std::vector<std::string> row;
    for (const auto& v : views) row.push_back(v ? std::string(*v) : "NULL");
    got.push_back(std::move(row));
  }
  EXPECT_FALSE((*rows)->Err()) << (*rows)->Err().message();
  std::vector<std::vector<std::string>> want;
  for (const char* n : {"1", "2", "3"}) {
    want.push_back({n, std::string(d.bigSize - 1, 'b') + n, std::string("v") + n, *n == '2' ? "NULL" : "x"});
  }
  EXPECT_TRUE(got == want) << "the rows read back differ (" << got.size() << " rows)";
  rows->reset();
  EXPECT_FALSE((*conn)->Close());
}

class PostgresAnswers : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    REQUIRE_DATABASES();
    driver_ = New();
    auto err = driver_->Open(Cfg("postgres", GetParam()));
    ASSERT_FALSE(err) << err.message();
  }
  support::Result<ResultSet> Exec(const std::string& sql) {
    return driver_->ExecSQL(sql, pipeline::Pipe(1), MetaSink().sender());
  }
  std::unique_ptr<Driver> driver_;
};

INSTANTIATE_TEST_SUITE_P(Tls, PostgresAnswers, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

TEST_P(PostgresAnswers, RowsLargerThanAReadAndNullsKeepTheirValues) {
  // Values from empty to 600 kB, every seventh NULL: rows cross the reads
  // and outgrow the reading buffer.
  auto r = Exec("SELECT g, CASE WHEN g % 7 = 0 THEN NULL ELSE repeat(chr(65 + g % 26), g * 1000) END, '' "
                "FROM generate_series(0, 600) g");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto rows = r->ToVectors();
  ASSERT_EQ(rows.size(), 601u);
  for (int g = 0; g <= 600; ++g) {
    const auto& row = rows[static_cast<std::size_t>(g)];
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[0], std::to_string(g));
    const std::string want = g % 7 == 0 ? "" : std::string(static_cast<std::size_t>(g) * 1000, static_cast<char>('A' + g % 26));
    ASSERT_EQ(row[1], want) << "row " << g;
    EXPECT_EQ(row[2], "");
  }
}

TEST_P(PostgresAnswers, NoticesAmongTheRowsAreSkipped) {
  ASSERT_TRUE(Exec("CREATE FUNCTION pg_temp.noisy(i INT) RETURNS INT AS $$ BEGIN RAISE NOTICE 'row %', i; "
                   "RETURN i; END $$ LANGUAGE plpgsql")
                  .error().Is(ErrQueryResultEmpty));
  auto r = Exec("SELECT pg_temp.noisy(g) FROM generate_series(1, 3) g");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->ToVectors(), (std::vector<std::vector<std::string>>{{"1"}, {"2"}, {"3"}}));
}

TEST_P(PostgresAnswers, CopyWithTheClientFailsAndLeavesTheConnectionUsable) {
  ASSERT_TRUE(Exec("CREATE TEMPORARY TABLE t_copy (x INT)").error().Is(ErrQueryResultEmpty));
  const struct {
    std::string sql;
    std::string failure;
  } cases[] = {
      {"COPY (SELECT g FROM generate_series(1, 1000) g) TO STDOUT", "COPY to the client is not supported"},
      {"COPY t_copy FROM STDIN", "COPY from the client is not supported"},
      // Only the first statement's result counts; the COPY after it is refused.
      {"SELECT 5 AS v; COPY t_copy FROM STDIN", ""},
  };
  for (const auto& c : cases) {
    auto r = Exec(c.sql);
    if (c.failure.empty()) {
      ASSERT_TRUE(r.has_value()) << c.sql << ": " << r.error().message();
      EXPECT_EQ(r->ToVectors(), (std::vector<std::vector<std::string>>{{"5"}})) << c.sql;
    } else {
      ASSERT_FALSE(r.has_value()) << c.sql;
      EXPECT_THAT(r.error().message(), HasSubstr(c.failure)) << c.sql;
    }
    auto after = Exec(kAfterwards);
    ASSERT_TRUE(after.has_value()) << c.sql << ", then: " << after.error().message();
    EXPECT_EQ(after->ToVectors(), (std::vector<std::vector<std::string>>{{"3"}})) << c.sql;
  }
  auto count = Exec("SELECT COUNT(*) FROM t_copy");
  ASSERT_TRUE(count.has_value()) << count.error().message();
  EXPECT_EQ(count->ToVectors(), (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST_P(PostgresAnswers, StatementEndsAtANulByteAsLibpqWouldSendIt) {
  auto r = Exec(std::string("SELECT 7 AS v\0; SELECT 8", 24));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->ToVectors(), (std::vector<std::vector<std::string>>{{"7"}}));
}

// A socket listening on a free loopback port, closed at the end of the test.
struct Listener {
  explicit Listener(int flags = 0) : fd(socket(AF_INET, SOCK_STREAM | flags, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
      return;
    }
    port = std::to_string(ntohs(addr.sin_port));
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
  int fd;
  std::string port;
};

TEST(DriverOpen, UnsupportedTypeFailsWithoutNetworkTraffic) {
  // A listening socket that must never see a connection.
  const Listener listener(SOCK_NONBLOCK);
  ASSERT_GE(listener.fd, 0);
  const std::string& port = listener.port;

  for (const char* type : {"MSSQL", "sqlserver", "Postgres", "", "mysql "}) {
    auto d = New();
    auto err = d->Open(services::ConnectionSettings{type, "127.0.0.1", port, "u", "p", "db"});
    ASSERT_TRUE(err) << type;
    EXPECT_EQ(err.message(), "unsupported database") << type;
  }
  EXPECT_LT(accept(listener.fd, nullptr, nullptr), 0) << "a connection was attempted";
}

TEST(DriverOpen, PostgresTlsOnlyServerWithWrongPasswordReportsThePlainAttempt) {
  REQUIRE_DATABASES();
  auto cfg = Cfg("postgres", true);
  cfg.Password = "wrong";
  auto err = New()->Open(cfg);
  ASSERT_TRUE(err);
  // That server refuses every connection without TLS.
  EXPECT_THAT(err.message(), HasSubstr("no encryption"));
}

TEST(DriverOpen, MysqlUserRequiringTlsFailsBothAttempts) {
  REQUIRE_DATABASES();
  // The test server's certificate is self-signed, so the verified TLS
  // attempt fails; the plain attempt is refused for this user.
  auto cfg = Cfg("mysql", true);
  cfg.User = Env("TW_DB_TLS_ONLY_USER");
  auto err = New()->Open(cfg);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("Access denied"));
}

TEST(DriverOpen, UnansweredServerGivesUpAfterTheDeadline) {
  // A listener that never accepts: the TCP handshake completes through the
  // backlog but the server greeting never comes.
  const Listener listener;
  ASSERT_GE(listener.fd, 0);
  const std::string& port = listener.port;
  for (const char* kind : {"postgres", "mysql"}) {
    const auto start = std::chrono::steady_clock::now();
    auto err = New()->Open(services::ConnectionSettings{kind, "127.0.0.1", port, "u", "p", "db"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err) << kind;
    EXPECT_GE(took, std::chrono::milliseconds(9500)) << kind;
    EXPECT_LT(took, std::chrono::seconds(13)) << kind;
  }
}

}  // namespace
}  // namespace database

namespace database {
namespace {

TEST(DriverOpen, MysqlTlsAttemptSucceedsWhenTheCertificateIsTrusted) {
  REQUIRE_DATABASES();
  // The test servers' CA stands for the machine's trust store; their
  // certificate's name is "localhost". The user can only log in over TLS,
  // so success proves the verified TLS attempt worked.
  SetDatabaseRootsForTests(Env("TW_DB_CA_FILE"));
  auto cfg = Cfg("mysql", true);
  cfg.Server = "localhost";
  cfg.User = Env("TW_DB_TLS_ONLY_USER");
  auto err = New()->Open(cfg);
  // The same trusted certificate under another name is refused.
  cfg.Server = "127.0.0.1";
  auto wrongName = New()->Open(cfg);
  SetDatabaseRootsForTests("");
  EXPECT_FALSE(err) << err.message();
  ASSERT_TRUE(wrongName);
  EXPECT_THAT(wrongName.message(), HasSubstr("Access denied"));
}

}  // namespace
}  // namespace database

// Runs against the throw-away servers of scripts/test-servers (their
// addresses come from TW_* variables; scripts/test exports them).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/database.h"

namespace database {
namespace {

using ::testing::HasSubstr;
using Meta = tarnwell::Data::Metadata;

std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

#define REQUIRE_SERVERS()                                                                        \
  do {                                                                                           \
    if (Env("TW_DB_USER").empty()) {                                                             \
      /* Under CI a missing server is a failure: a green run must have tested. */                \
      if (Env("CI") == "true") FAIL() << "CI=true but no test database servers (TW_DB_* unset)";  \
      fmt::print(stderr, "\n*** SKIPPED: no test database servers (TW_DB_* unset); run "         \
                         "scripts/test or scripts/test-servers start ENVFILE and source it ***\n"); \
      GTEST_SKIP() << "no test database servers: TW_DB_* variables are not set";                 \
    }                                                                                            \
  } while (0)

services::ConnectionSettings Cfg(const std::string& kind, bool tlsServer) {
  const bool pg = kind == "postgres";
  const char* port = pg ? (tlsServer ? "TW_PG_TLS_PORT" : "TW_PG_PLAIN_PORT")
                        : (tlsServer ? "TW_MY_TLS_PORT" : "TW_MY_PLAIN_PORT");
  return services::ConnectionSettings{kind, Env("TW_DB_HOST"), Env(port), Env("TW_DB_USER"), Env("TW_DB_PASSWORD"),
                        Env("TW_DB_NAME")};
}

// Records every metadata message it is given.
struct MetaSink {
  std::vector<Meta> got;
  support::Sender<Meta> sender() {
    return support::Sender<Meta>([this](Meta m, std::stop_token) {
      got.push_back(std::move(m));
      return true;
    });
  }
};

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
  void SetUp() override { REQUIRE_SERVERS(); }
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

TEST_P(DriverTest, UpdateStatementRunsAndYieldsQueryResultEmpty) {
  auto d = OpenPlain();
  pipeline::Pipe pipe(64);
  MetaSink sink;
  auto r = d->ExecSQL("CREATE TEMPORARY TABLE t_upd (x INT)", pipe, sink.sender());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == ErrQueryResultEmpty);
  r = d->ExecSQL("INSERT INTO t_upd VALUES (1), (2)", pipe, sink.sender());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == ErrQueryResultEmpty);
  EXPECT_TRUE(sink.got.empty());
  // The statements did run.
  r = d->ExecSQL("SELECT COUNT(*) FROM t_upd", pipe, sink.sender());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->ToVectors(), (std::vector<std::vector<std::string>>{{"2"}}));
}

TEST_P(DriverTest, ColumnsWithoutRowsSendMetadataAndPutNothing) {
  auto d = OpenPlain();
  pipeline::Pipe pipe(64);
  MetaSink sink;
  auto r = d->ExecSQL("SELECT 1 AS a, 'x' AS b FROM (SELECT 1 AS z) s WHERE 1 = 0", pipe, sink.sender());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(sink.got.size(), 1u);
  ASSERT_EQ(sink.got[0].meta_size(), 2);
  EXPECT_EQ(sink.got[0].meta(0).name(), "a");
  EXPECT_EQ(sink.got[0].meta(1).name(), "b");
  EXPECT_EQ(r->Rows(), 0u);
  ASSERT_FALSE(d->Close());
  auto values = Drain(pipe, [&] { EXPECT_FALSE(d->ProcessData(pipe, *r)); });
  EXPECT_TRUE(values.empty());
}

TEST_P(DriverTest, BatchReturnsOnlyTheFirstResultSet) {
  auto d = OpenPlain();
  pipeline::Pipe pipe(64);
  MetaSink sink;
  auto r = d->ExecSQL("SELECT 1 AS a UNION ALL SELECT 2; SELECT 'second' AS b, 3 AS c", pipe, sink.sender());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->ToVectors(), (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
  ASSERT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(sink.got[0].meta_size(), 1);
  // The connection is usable afterwards: the later results were consumed.
  r = d->ExecSQL("SELECT 4", pipe, sink.sender());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->ToVectors(), (std::vector<std::vector<std::string>>{{"4"}}));
}

TEST_P(DriverTest, FailingStatementSendsNoMetadata) {
  auto d = OpenPlain();
  pipeline::Pipe pipe(64);
  MetaSink sink;
  auto r = d->ExecSQL("SELEC 1", pipe, sink.sender());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("syntax"));
  EXPECT_TRUE(sink.got.empty());
}

TEST_P(DriverTest, CancelledPipeBeforeMetadataGivesEmptyResultWithoutError) {
  auto d = OpenPlain();
  ASSERT_TRUE(d->ExecSQL("CREATE TEMPORARY TABLE t_cancel (x INT)", pipeline::Pipe(1), {}).error() ==
              ErrQueryResultEmpty);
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
  auto values = Drain(pipe, [&] { EXPECT_FALSE(d->ProcessData(pipe, *r)); });
  ASSERT_EQ(values.size(), 2000u);
  EXPECT_EQ(values[0], "1");
  EXPECT_EQ(values[1998], "1000");
  EXPECT_EQ(values[1999], std::string(100, 'v'));

  // A cancelled pipe takes no row: the consumer sees nothing at all, and the
  // driver still reports success (cancelling is not a failure).
  pipeline::Pipe cancelled(1);
  cancelled.Cancel();
  support::Error err;
  const auto after = Drain(cancelled, [&] { err = d->ProcessData(cancelled, *r); });
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(after.empty()) << after.size() << " values went in after cancellation";
}

TEST(DriverOpen, UnsupportedTypeFailsWithoutNetworkTraffic) {
  // A listening socket that must never see a connection.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  for (const char* type : {"MSSQL", "sqlserver", "Postgres", "", "mysql "}) {
    auto d = New();
    auto err = d->Open(services::ConnectionSettings{type, "127.0.0.1", port, "u", "p", "db"});
    ASSERT_TRUE(err) << type;
    EXPECT_EQ(err.message(), "unsupported database") << type;
  }
  EXPECT_LT(accept(fd, nullptr, nullptr), 0) << "a connection was attempted";
  close(fd);
}

TEST(DriverOpen, PostgresTlsOnlyServerWithWrongPasswordReportsThePlainAttempt) {
  REQUIRE_SERVERS();
  auto cfg = Cfg("postgres", true);
  cfg.Password = "wrong";
  auto err = New()->Open(cfg);
  ASSERT_TRUE(err);
  // That server refuses every connection without TLS.
  EXPECT_THAT(err.message(), HasSubstr("no encryption"));
}

TEST(DriverOpen, MysqlUserRequiringTlsFailsBothAttempts) {
  REQUIRE_SERVERS();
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
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  for (const char* kind : {"postgres", "mysql"}) {
    const auto start = std::chrono::steady_clock::now();
    auto err = New()->Open(services::ConnectionSettings{kind, "127.0.0.1", port, "u", "p", "db"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err) << kind;
    EXPECT_GE(took, std::chrono::milliseconds(9500)) << kind;
    EXPECT_LT(took, std::chrono::seconds(13)) << kind;
  }
  close(fd);
}

TEST(DriverExec, PostgresRowFailureFailsTheQuery) {
  REQUIRE_SERVERS();
  auto d = New();
  ASSERT_FALSE(d->Open(Cfg("postgres", false)));
  MetaSink sink;
  // Rows 1 and 2 arrive before row 3 divides by zero.
  auto r = d->ExecSQL("SELECT 10 / (3 - g) AS v FROM generate_series(1, 5) g", pipeline::Pipe(1), sink.sender());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("division by zero"));
  EXPECT_EQ(sink.got.size(), 1u);  // the columns were known before the failure
  // The connection is still usable.
  ASSERT_TRUE(d->ExecSQL("SELECT 1", pipeline::Pipe(1), sink.sender()).has_value());
}

}  // namespace
}  // namespace database

namespace database {
namespace {

TEST(DriverOpen, MysqlTlsAttemptSucceedsWhenTheCertificateIsTrusted) {
  REQUIRE_SERVERS();
  // Trust the test server's self-signed certificate through OpenSSL's
  // default verify locations, as a system root would be trusted; its name
  // is "localhost". The user can only log in over TLS, so success proves
  // the verified TLS attempt worked.
  ASSERT_EQ(setenv("SSL_CERT_FILE", (Env("TW_DB_SERVERS_DIR") + "/cert.pem").c_str(), 1), 0);
  auto cfg = Cfg("mysql", true);
  cfg.Server = "localhost";
  cfg.User = Env("TW_DB_TLS_ONLY_USER");
  auto err = New()->Open(cfg);
  // The same trusted certificate under another name is refused.
  cfg.Server = "127.0.0.1";
  auto wrongName = New()->Open(cfg);
  unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(err) << err.message();
  ASSERT_TRUE(wrongName);
  EXPECT_THAT(wrongName.message(), HasSubstr("Access denied"));
}

}  // namespace
}  // namespace database

// Fake servers that ask for the password in clear text get nothing: not on
// the plain attempt, not on a local socket in either attempt, and not
// inside TLS whose certificate did not verify. Inside TLS that verified,
// the server may ask for it, and the password still never crosses the wire
// outside TLS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clear_text_servers.h"
#include "database/client.h"
#include "database/database.h"
#include "database/guard/peer_trust.h"
#include "database/guard/wire_guard.h"
#include "tests/support/certs.h"
#include "tests/support/temp_dir.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

namespace database {
namespace {

using fixtures::ClearTextAsk;
using fixtures::ClearTextServer;

constexpr std::string_view kMarker = "pw-MARKER-7f3c9e";

services::ConnectionSettings Settings(const char* kind, const ClearTextServer& server, std::string host = "127.0.0.1") {
  return services::ConnectionSettings{kind, std::move(host), server.Port(), "report", std::string(kMarker), "sales"};
}

struct Case {
  const char* name;
  const char* kind;
  ClearTextAsk ask;
};

class PlainAttempt : public ::testing::TestWithParam<Case> {};

TEST_P(PlainAttempt, NeverSendsThePasswordInClearText) {
  ClearTextServer server(GetParam().ask);
  // The driver's own order: TLS (refused: no TLS offered), then plain.
  auto driver = New();
  auto err = driver->Open(Settings(GetParam().kind, server));
  EXPECT_TRUE(err.Is(ErrClearTextPassword)) << (err ? err.message() : "connected");
  EXPECT_GE(server.Connections(), 1);
  EXPECT_EQ(server.Received().find(kMarker), std::string::npos) << "the password reached the server";
}

INSTANTIATE_TEST_SUITE_P(
    FakeServers, PlainAttempt,
    ::testing::Values(Case{"PostgresAtOnce", "postgres", ClearTextAsk::kPostgresAtOnce},
                      Case{"PostgresInPieces", "postgres", ClearTextAsk::kPostgresInPieces},
                      Case{"PostgresAfterMd5", "postgres", ClearTextAsk::kPostgresAfterMd5},
                      Case{"MysqlAuthSwitch", "mysql", ClearTextAsk::kMysqlAuthSwitch},
                      Case{"MysqlInitialPlugin", "mysql", ClearTextAsk::kMysqlInitialPlugin}),
    [](const auto& info) { return std::string(info.param.name); });

// A loopback port nobody listens on.
std::string ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return std::to_string(ntohs(a.sin_port));
}

// Anyone on the machine may serve a Unix-domain socket in a folder of
// theirs, or an abstract one: libpq ignores "require" there, so both
// attempts meet the server without TLS, and the text says where.
TEST(LocalSocket, NeverGetsThePasswordInClearText) {
  const testkit::TempDir dir;
  const std::string folder = dir.path();
  const std::string abstract = "@tw-guard-" + std::to_string(::getpid());
  struct LocalCase {
    const char* name;
    std::string socketDir;  // where the impostor listens
    std::string host, port;  // what the settings say
  } cases[] = {
      {"a Unix-domain socket's folder", folder, folder, "5432"},
      {"an abstract socket", abstract, abstract, "5432"},
      {"the second host of a list, the first down", folder, "127.0.0.1," + folder, ClosedPort() + ",5432"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearTextServer server(ClearTextAsk::kPostgresAtOnce, {}, c.socketDir);
    auto cfg = services::ConnectionSettings{"postgres", c.host, c.port, "report", std::string(kMarker), "sales"};
    auto err = New()->Open(cfg);
    EXPECT_TRUE(err.Is(ErrClearTextLocalSocket)) << (err ? err.message() : "connected");
    EXPECT_EQ(server.Connections(), 2) << "both attempts reached the socket";
    EXPECT_EQ(server.Received().find(kMarker), std::string::npos) << "the password reached the server";
  }
}

// Certificates for "localhost": one from a CA the tests make the plugin
// trust, one that signs itself, and one from that CA that names the host
// in its common name alone.
struct Certs {
  std::string caFile;
  fixtures::TlsOffer trusted, selfSigned, commonNameOnly;
};

const Certs& TestCerts() {
  static const Certs certs = [] {
    namespace tk = ::testkit;
    static const testkit::TempDir dir;
    auto ca = tk::MakeCA("database test CA").value();
    auto srv = tk::MakeServer(ca, {"localhost", {"localhost"}, {}}).value();
    auto self = tk::MakeSelfSigned({"localhost", {"localhost"}, {}}).value();
    auto cn = tk::MakeServer(ca, {"localhost", {}, {}}).value();
    Certs c;
    c.caFile = dir.path() + "/ca.pem";
    (void)tk::WriteFile(c.caFile, ca.certPEM);
    c.trusted = {srv.certPEM, srv.keyPEM};
    c.selfSigned = {self.certPEM, self.keyPEM};
    c.commonNameOnly = {cn.certPEM, cn.keyPEM};
    return c;
  }();
  return certs;
}

class PostgresTlsAttempt : public ::testing::Test {
 protected:
  void SetUp() override { SetDatabaseRootsForTests(TestCerts().caFile); }
  void TearDown() override { SetDatabaseRootsForTests(""); }

  static support::Result<std::unique_ptr<ClientConn>> ConnectWithTls(const services::ConnectionSettings& cfg) {
    return PostgresClient().Connect(cfg, Attempt{AttemptMode::kTlsFirst, {}, {}},
                                    std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
};

TEST_F(PostgresTlsAttempt, RefusesAClearTextRequestUnlessTheCertificateVerified) {
  struct TlsCase {
    const char* name;
    ClearTextAsk ask;
    const fixtures::TlsOffer& cert;
    const char* host;
    bool passwordSent;
  } cases[] = {
      {"self-signed, asked at once", ClearTextAsk::kPostgresAtOnce, TestCerts().selfSigned, "localhost", false},
      {"self-signed, asked a byte at a time", ClearTextAsk::kPostgresInPieces, TestCerts().selfSigned, "localhost",
       false},
      {"self-signed, asked after an MD5 challenge", ClearTextAsk::kPostgresAfterMd5, TestCerts().selfSigned,
       "localhost", false},
      {"trusted CA, another name than the host", ClearTextAsk::kPostgresAtOnce, TestCerts().trusted, "127.0.0.1",
       false},
      {"trusted CA, the name in the common name alone", ClearTextAsk::kPostgresAtOnce, TestCerts().commonNameOnly,
       "localhost", false},
      {"trusted CA, the host's name", ClearTextAsk::kPostgresAtOnce, TestCerts().trusted, "localhost", true},
      {"trusted CA, asked a byte at a time", ClearTextAsk::kPostgresInPieces, TestCerts().trusted, "localhost", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearTextServer server(c.ask, c.cert);
    auto conn = ConnectWithTls(Settings("postgres", server, c.host));
    ASSERT_FALSE(conn.has_value()) << "the fake server never lets a client in";
    EXPECT_GE(server.TlsConnections(), 1);
    EXPECT_EQ(server.Wire().find(kMarker), std::string::npos) << "the password crossed the wire outside TLS";
    if (c.passwordSent) {
      EXPECT_NE(server.Received().find(kMarker), std::string::npos) << "a verified server may ask for it";
      EXPECT_FALSE(conn.error().Is(ErrClearTextUnverified)) << conn.error().message();
    } else {
      EXPECT_EQ(server.Received().find(kMarker), std::string::npos) << "the password reached the server";
      EXPECT_TRUE(conn.error().Is(ErrClearTextUnverified)) << conn.error().message();
    }
  }
}

TEST_F(PostgresTlsAttempt, AnMd5ChallengeIsAnsweredInsideTls) {
  ClearTextServer server(ClearTextAsk::kPostgresAfterMd5, TestCerts().selfSigned);
  (void)ConnectWithTls(Settings("postgres", server, "localhost"));
  // The answer to the challenge: a password message ('p', a length) holding
  // "md5" and the hash, not the password.
  const std::string got = server.Received();
  const auto hash = got.find("md5");
  ASSERT_NE(hash, std::string::npos) << "the challenge was not answered";
  ASSERT_GE(hash, 5u);
  EXPECT_EQ(got[hash - 5], 'p');
  EXPECT_EQ(server.Wire().find("md5"), std::string::npos) << "the answer crossed the wire outside TLS";
}

TEST_F(PostgresTlsAttempt, AServerWithoutTlsFailsTheAttemptBeforeAnythingElse) {
  ClearTextServer server(ClearTextAsk::kPostgresAtOnce);
  auto conn = ConnectWithTls(Settings("postgres", server));
  ASSERT_FALSE(conn.has_value());
  EXPECT_THAT(conn.error().message(), ::testing::HasSubstr("server does not support SSL, but SSL was required"));
  EXPECT_EQ(server.Wire().size(), 8u) << "only the request for TLS was sent";
}

}  // namespace
}  // namespace database

// The verified mode (dbTLS "verify"): one attempt, in TLS whose certificate
// chain and names verified, for every kind. Impostors (fake servers with a
// certificate for another name, an expired one, one that signs itself, one
// that names the host in its common name alone, or no TLS at all) receive
// no login message; the test servers, whose CA the operator names, log in.

#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clear_text_servers.h"
#include "database/database.h"
#include "tests/support/plugin_run.h"
#include "database/driver_test_support.h"
#include "database/guard/peer_trust.h"
#include "tests/support/certs.h"
#include "tests/support/temp_dir.h"

namespace database {
namespace {

namespace tk = ::testkit;
using fixtures::ClearTextAsk;
using fixtures::ClearTextServer;
using ::testing::HasSubstr;

constexpr std::string_view kMarker = "pw-MARKER-5d2a71";
constexpr std::string_view kUser = "report-user-c81f";

using testkit::Env;

// A CA the operator names, and server certificates for "localhost".
struct Certs {
  std::string dir, caFile;
  tk::KeyPair good, otherName, expired, selfSigned, commonNameOnly;
};

const Certs& TestCerts() {
  static const Certs certs = [] {
    static const testkit::TempDir dir;
    auto ca = tk::MakeCA("operator's database CA").value();
    Certs c;
    c.dir = dir.path();
    c.caFile = c.dir + "/db-ca.pem";
    (void)tk::WriteFile(c.caFile, ca.certPEM);
    c.good = tk::MakeServer(ca, {"localhost", {"localhost"}, {}}).value();
    c.otherName = tk::MakeServer(ca, {"db.elsewhere", {"db.elsewhere"}, {}}).value();
    c.expired = tk::MakeExpiredServer(ca, {"localhost", {"localhost"}, {}}).value();
    c.selfSigned = tk::MakeSelfSigned({"localhost", {"localhost"}, {}}).value();
    c.commonNameOnly = tk::MakeServer(ca, {"localhost", {}, {}}).value();
    return c;
  }();
  return certs;
}

std::unique_ptr<Driver> Verified(std::string caFile = TestCerts().caFile) {
  return New(TlsPolicy{true, std::move(caFile)});
}

struct Impostor {
  const char* name;
  const tk::KeyPair* cert;  // null: no TLS offered
  const char* why;          // what the error must say
};

std::vector<Impostor> Impostors() {
  const Certs& c = TestCerts();
  return {
      {"a certificate for another name", &c.otherName, "does not verify: hostname mismatch"},
      {"an expired certificate", &c.expired, "does not verify: certificate has expired"},
      {"a certificate that signs itself", &c.selfSigned, "does not verify: self-signed certificate"},
      {"the name in the common name alone", &c.commonNameOnly, "does not verify: hostname mismatch"},
  };
}

services::ConnectionSettings Settings(const char* kind, const ClearTextServer& server) {
  return {kind, "localhost", server.Port(), std::string(kUser), std::string(kMarker), "sales"};
}

class VerifiedMode : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Kinds, VerifiedMode, ::testing::Values("postgres", "mysql"));

TEST_P(VerifiedMode, ImpostorsReceiveNoLoginMessage) {
  const bool pg = std::string_view(GetParam()) == "postgres";
  const ClearTextAsk ask = pg ? ClearTextAsk::kPostgresAtOnce : ClearTextAsk::kMysqlAuthSwitch;
  for (const auto& c : Impostors()) {
    SCOPED_TRACE(c.name);
    ClearTextServer server(ask, {c.cert->certPEM, c.cert->keyPEM});
    auto err = Verified()->Open(Settings(GetParam(), server));
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr("the certificate of the server at localhost:" + server.Port() + " " + c.why));
    EXPECT_EQ(server.Connections(), 1) << "one attempt only";
    EXPECT_EQ(server.TlsConnections(), 0) << "the handshake did not complete";
    EXPECT_EQ(server.Received().find(kUser), std::string::npos) << "a login message reached the server";
  }
  // Without TLS: refused before anything of the login is sent.
  ClearTextServer plain(ask);
  auto err = Verified()->Open(Settings(GetParam(), plain));
  ASSERT_TRUE(err);
  EXPECT_EQ(plain.Connections(), 1);
  EXPECT_EQ(plain.Received().find(kUser), std::string::npos);
  if (pg) {
    EXPECT_THAT(err.message(), HasSubstr("server does not support SSL, but SSL was required"));
  }
}

// Inside TLS that verified, the server may ask for the password as it is.
TEST_P(VerifiedMode, AVerifiedServerMayAskForThePasswordInClearText) {
  const bool pg = std::string_view(GetParam()) == "postgres";
  ClearTextServer server(pg ? ClearTextAsk::kPostgresAtOnce : ClearTextAsk::kMysqlAuthSwitch,
                         {TestCerts().good.certPEM, TestCerts().good.keyPEM});
  auto err = Verified()->Open(Settings(GetParam(), server));
  ASSERT_TRUE(err) << "the fake server never lets a client in";
  EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("not sent")));
  EXPECT_EQ(server.TlsConnections(), 1);
  EXPECT_NE(server.Received().find(kMarker), std::string::npos) << "the password was not answered";
  EXPECT_EQ(server.Wire().find(kMarker), std::string::npos) << "the password crossed the wire outside TLS";
}

TEST(VerifiedModePostgres, ALocalSocketIsRefusedBeforeItIsDialled) {
  const testkit::TempDir dir;
  const std::string abstract = "@tw-verified-" + std::to_string(::getpid());
  ClearTextServer folder(ClearTextAsk::kPostgresAtOnce, {}, dir.path());
  ClearTextServer named(ClearTextAsk::kPostgresAtOnce, {}, abstract);
  for (const std::string& host : {dir.path(), abstract, "localhost," + dir.path()}) {
    SCOPED_TRACE(host);
    auto err = Verified()->Open({"postgres", host, "5432", std::string(kUser), std::string(kMarker), "sales"});
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr("is a local socket, which cannot carry TLS"));
  }
  EXPECT_EQ(folder.Connections() + named.Connections(), 0);
}

// The CA file is read at every connection: what it must be.
TEST(VerifiedModeCaFile, IsAReadableRegularFileWithACertificate) {
  ClearTextServer server(ClearTextAsk::kPostgresAtOnce, {TestCerts().good.certPEM, TestCerts().good.keyPEM});
  const std::string empty = TestCerts().dir + "/empty.pem";
  (void)tk::WriteFile(empty, "not a certificate\n");
  struct Case {
    std::string caFile, want;
  } cases[] = {
      {TestCerts().dir + "/missing.pem", "dbTLS.caFile: open " + TestCerts().dir + "/missing.pem: No such file or directory"},
      {empty, "dbTLS.caFile: " + empty + " holds no certificate"},
      {TestCerts().dir, "dbTLS.caFile: open " + TestCerts().dir + ": not a regular file (directory)"},
  };
  for (const auto& c : cases) {
    auto err = Verified(c.caFile)->Open(Settings("postgres", server));
    ASSERT_TRUE(err) << c.caFile;
    EXPECT_EQ(err.message(), c.want);
  }
  EXPECT_EQ(server.Connections(), 0);
}

// Without a CA file, the machine's trust store (here the tests' CA stands
// for it).
TEST(VerifiedModeCaFile, WithoutOneTheMachinesStoreDecides) {
  SetDatabaseRootsForTests(TestCerts().caFile);
  ClearTextServer good(ClearTextAsk::kPostgresAtOnce, {TestCerts().good.certPEM, TestCerts().good.keyPEM});
  ClearTextServer self(ClearTextAsk::kPostgresAtOnce, {TestCerts().selfSigned.certPEM, TestCerts().selfSigned.keyPEM});
  (void)Verified("")->Open(Settings("postgres", good));
  auto refused = Verified("")->Open(Settings("postgres", self));
  SetDatabaseRootsForTests("");
  EXPECT_NE(good.Received().find(kMarker), std::string::npos);
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused.message(), HasSubstr("self-signed certificate"));
}

// SQL Server, against the scripted server: the certificate, and a server
// that encrypts only the login (it would go on in clear text after it).
TEST(VerifiedModeSqlServer, OnlyAVerifiedServerThatEncryptsEverythingGetsTheLogin) {
  TW_REQUIRE_TOOL(fixtures::TdsServer::Available(), "the TDS fixture (/usr/bin/python3)");
  const auto write = [](const std::string& name, const tk::KeyPair& k) {
    (void)tk::WriteFile(TestCerts().dir + "/" + name + ".pem", k.certPEM);
    (void)tk::WriteFile(TestCerts().dir + "/" + name + ".key", k.keyPEM);
    return TestCerts().dir + "/" + name;
  };
  struct Case {
    const char* name;
    std::string files;  // certificate and key, without their endings
    std::string encryption;
    const char* why;    // empty: logs in
  } cases[] = {
      {"a verified server", write("good", TestCerts().good), "supported", ""},
      {"a certificate for another name", write("other", TestCerts().otherName), "supported", "hostname mismatch"},
      {"an expired certificate", write("expired", TestCerts().expired), "supported", "certificate has expired"},
      {"a certificate that signs itself", write("self", TestCerts().selfSigned), "supported", "self-signed certificate"},
      {"the name in the common name alone", write("cn", TestCerts().commonNameOnly), "supported", "hostname mismatch"},
      {"the login alone encrypted", write("good", TestCerts().good), "login-only", "would encrypt only the login"},
      {"no encryption", write("good", TestCerts().good), "unsupported", "does not support encryption"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TdsServerOptions o;
    o.dir = TestCerts().dir;
    o.certFile = c.files + ".pem";
    o.keyFile = c.files + ".key";
    o.encryption = c.encryption;
    auto s = fixtures::TdsServer::Start(o);
    ASSERT_TRUE(s) << s.error().message();
    auto d = Verified();
    auto err = d->Open(testkit::TdsSettings(**s));
    EXPECT_FALSE(d->Close());  // a connection's record is written when it ends
    const auto recs = (*s)->WaitRecords(1);
    ASSERT_EQ(recs.size(), 1u) << "one attempt only";
    if (std::string_view(c.why).empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(recs[0]["tls"], "ok");
      EXPECT_EQ(recs[0]["login_ok"], true);
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.message(), HasSubstr(c.why));
      EXPECT_EQ(recs[0]["login"], nullptr) << "the login reached the server";
    }
  }
}

// The test servers, with the certificate their own CA signed for
// "localhost".
TEST(VerifiedModeServers, LogInWithTheOperatorsCaAndNoOtherWay) {
  REQUIRE_DATABASES();
  for (const std::string kind : {"postgres", "mysql"}) {
    SCOPED_TRACE(kind);
    const bool pg = kind == "postgres";
    services::ConnectionSettings cfg{kind, "localhost", Env(pg ? "TW_PG_TLS_PORT" : "TW_MY_TLS_PORT"),
                                     Env("TW_DB_TLS_ONLY_USER"), Env("TW_DB_PASSWORD"), Env("TW_DB_NAME")};
    if (pg) cfg.User = Env("TW_DB_USER");  // the PostgreSQL TLS server takes TCP logins in TLS only
    auto d = Verified(Env("TW_DB_CA_FILE"));
    auto err = d->Open(cfg);
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(d->Close());

    auto byAddress = cfg;
    byAddress.Server = "127.0.0.1";  // not a name the certificate carries
    err = Verified(Env("TW_DB_CA_FILE"))->Open(byAddress);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr("does not verify: IP address mismatch"));

    auto plain = cfg;
    plain.Port = Env(pg ? "TW_PG_PLAIN_PORT" : "TW_MY_PLAIN_PORT");
    plain.User = Env("TW_DB_USER");
    EXPECT_TRUE(Verified(Env("TW_DB_CA_FILE"))->Open(plain)) << "a server without TLS";

    EXPECT_TRUE(Verified(TestCerts().caFile)->Open(cfg)) << "a CA that did not sign the server's certificate";
  }
}

}  // namespace
}  // namespace database

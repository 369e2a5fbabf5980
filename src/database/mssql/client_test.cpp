// The SQL Server client through the driver, against the scripted TDS server
// of tests/fixtures: login attempts (TLS, then plain), what the login
// carries and the exact bytes of every column type. What statements give
// (none, one or several result sets, failures) is the driver's contract
// for every kind: driver_test.cpp.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/client.h"
#include "database/database.h"
#include "database/guard/peer_trust.h"
#include "database/driver_test_support.h"
#include "tests/support/hex.h"

namespace database {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

using testkit::MetaSink;
using testkit::TestCerts;

class MssqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_TOOL(fixtures::TdsServer::Available(), "the TDS fixture (/usr/bin/python3)");
    SetDatabaseRootsForTests(TestCerts().caFile);
  }
  void TearDown() override { SetDatabaseRootsForTests(""); }

  static std::unique_ptr<fixtures::TdsServer> Start(fixtures::TdsServerOptions o = {}) {
    return testkit::StartTds(std::move(o));
  }
  static services::ConnectionSettings Cfg(const fixtures::TdsServer& s, std::string host = "localhost") {
    return testkit::TdsSettings(s, std::move(host));
  }
};

// The login carries the password, so it travels in TLS on both attempts:
// the first verifies the certificate and its name and needs the whole
// connection encrypted, the second takes any certificate and a server that
// encrypts the login alone. A server that will not encrypt never receives
// it.
TEST_F(MssqlTest, TriesVerifiedTlsFirstThenAnyCertificateButNeverLogsInWithoutTls) {
  struct Case {
    const char* name;
    std::string encryption;
    bool selfSigned;
    const char* host;
    std::vector<std::string> tls;  // "tls" of each connection, in order
    bool loggedIn;
  } cases[] = {
      {"trusted certificate", "supported", false, "localhost", {"ok"}, true},
      {"trusted certificate, encryption forced", "required", false, "localhost", {"ok"}, true},
      {"self-signed certificate", "supported", true, "localhost", {"failed", "ok"}, true},
      {"certificate for another name", "supported", false, "127.0.0.1", {"failed", "ok"}, true},
      {"self-signed, the login alone encrypted", "login-only", true, "localhost", {"failed", "ok"}, true},
      {"trusted, but the login alone encrypted", "login-only", false, "localhost", {"failed", "ok"}, true},
      {"no encryption on the server", "unsupported", false, "localhost", {"none", "none"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TdsServerOptions o;
    o.encryption = c.encryption;
    if (c.selfSigned) {
      o.certFile = TestCerts().selfCertFile;
      o.keyFile = TestCerts().selfKeyFile;
    }
    auto s = Start(o);
    ASSERT_TRUE(s);
    auto d = New();
    auto err = d->Open(Cfg(*s, c.host));
    if (c.loggedIn) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_FALSE(d->Close());
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), "mssql: the server at localhost:" + std::to_string(s->Port()) +
                                   " does not support encryption; the login was not sent");
    }
    const auto recs = s->WaitRecords(c.tls.size());
    ASSERT_EQ(recs.size(), c.tls.size());
    for (std::size_t i = 0; i < recs.size(); ++i) {
      EXPECT_EQ(recs[i]["tls"], c.tls[i]) << "connection " << i;
      EXPECT_EQ(recs[i]["client_encryption"], 1) << "every attempt asks for encryption";
      if (i + 1 < recs.size() || !c.loggedIn) {
        EXPECT_EQ(recs[i]["login"], nullptr) << "connection " << i;
      }
    }
    EXPECT_EQ(recs.back()["login_ok"], c.loggedIn);
  }
}

TEST_F(MssqlTest, LoginCarriesTheSettingsAsTheyAreAndReadOnlyIntent) {
  const std::string password = "p;w=d'x}y\nz{ \"";
  fixtures::TdsServerOptions o;
  o.password = password;
  auto s = Start(o);
  ASSERT_TRUE(s);
  // The attempt's configuration file goes to the temporary directory and
  // is gone afterwards.
  const std::string tmp = TestCerts().dir + "/tmp";
  std::filesystem::create_directory(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  auto cfg = Cfg(*s);
  cfg.Password = password;
  cfg.User = "user;database=master";
  cfg.DBName = "db'name";
  auto d = New();
  auto err = d->Open(cfg);
  unsetenv("TMPDIR");
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  EXPECT_FALSE(d->Close());
  const auto recs = s->WaitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  const auto& login = recs[0]["login"];
  EXPECT_EQ(login["user"], "user;database=master");
  EXPECT_EQ(login["password"], password);
  EXPECT_EQ(login["database"], "db'name");
  EXPECT_EQ(login["tds_version"], "74000004");
  EXPECT_EQ(recs[0]["read_only"], true);
  EXPECT_EQ(recs[0]["tls"], "ok");
}

// A server or network that vanished is noticed without any bound: the
// connection probes a quiet peer after 30 s, every 10 s, 3 times.
TEST_F(MssqlTest, TheConnectionProbesAQuietPeer) {
  auto s = Start();
  ASSERT_TRUE(s);
  auto d = New();
  ASSERT_FALSE(d->Open(Cfg(*s)));
  int found = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != s->Port()) {
      continue;
    }
    ++found;
    int on = 0, idle = 0, interval = 0, count = 0;
    socklen_t n = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &n);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &n);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &n);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, &n);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(idle, 30);
    EXPECT_EQ(interval, 10);
    EXPECT_EQ(count, 3);
  }
  EXPECT_EQ(found, 1);
  EXPECT_FALSE(d->Close());
}

TEST_F(MssqlTest, WrongPasswordFailsBothAttemptsWithTheServersMessage) {
  fixtures::TdsServerOptions o;
  o.password = "right";
  auto s = Start(o);
  ASSERT_TRUE(s);
  auto cfg = Cfg(*s);
  cfg.Password = "wrong-secret";
  auto err = New()->Open(cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "mssql: login error: Login failed for user 'report_reader'.");
  const auto recs = s->WaitRecords(2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["tls"], "ok");
  EXPECT_EQ(recs[1]["tls"], "ok");
  for (const auto& r : recs) {
    EXPECT_EQ(r["login"]["password"], "wrong-secret");
    EXPECT_EQ(r["login_ok"], false);
  }
}

// Each attempt's configuration exists only while that attempt runs, and
// only in memory: a server that never answers is the chance to read it.
TEST_F(MssqlTest, UnansweredServerGivesUpAfterFiveSecondsPerAttemptWithConfigurationsInMemoryOnly) {
  fixtures::TdsServerOptions o;
  o.stall = true;
  auto s = Start(o);
  ASSERT_TRUE(s);
  const std::string tmp = TestCerts().dir + "/stall-tmp";
  std::filesystem::create_directory(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  auto cfg = Cfg(*s);
  cfg.Password = "pw-that-stays-in-memory";

  const auto start = std::chrono::steady_clock::now();
  auto pending = std::async(std::launch::async, [&] { return New()->Open(cfg); });
  std::map<std::string, std::string> seen;  // descriptor -> content
  while (pending.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "a configuration file on disk";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      const auto target = std::filesystem::read_symlink(e.path(), ec).string();
      if (ec || !target.starts_with("/memfd:tw-freetds")) continue;
      std::ifstream f(e.path());
      std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (!text.empty()) seen[text] = text;
    }
  }
  auto err = pending.get();
  const auto took = std::chrono::steady_clock::now() - start;
  unsetenv("TMPDIR");

  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "mssql: Adaptive Server connection timed out (localhost:" + std::to_string(s->Port()) + ")");
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  EXPECT_LT(took, std::chrono::seconds(13));
  EXPECT_EQ(s->WaitRecords(2).size(), 2u);

  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "configuration files left behind";
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> texts;
  for (const auto& [name, text] : seen) {
    EXPECT_THAT(text, Not(HasSubstr(cfg.Password)));
    EXPECT_THAT(text, HasSubstr("host = localhost\n"));
    EXPECT_THAT(text, HasSubstr("port = " + cfg.Port + "\n"));
    EXPECT_THAT(text, HasSubstr("tds version = 7.4\n"));
    EXPECT_THAT(text, HasSubstr("encryption = require\n"));
    texts.push_back(text);
  }
  // Tell the attempts apart by what they check.
  std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
    return a.find("ca file") != std::string::npos && b.find("ca file") == std::string::npos;
  });
  EXPECT_THAT(texts[0], HasSubstr("ca file = " + TestCerts().caFile + "\n"));
  EXPECT_THAT(texts[0], HasSubstr("check certificate hostname = yes\n"));
  EXPECT_THAT(texts[1], Not(HasSubstr("ca file")));
  EXPECT_THAT(texts[1], Not(HasSubstr("check certificate")));
}

TEST_F(MssqlTest, SettingsThatCouldAddAConfigurationLineAreRefused) {
  auto s = Start();
  ASSERT_TRUE(s);
  const std::string port = std::to_string(s->Port());
  struct Case {
    std::string host, port, want;
  } cases[] = {
      {"localhost\n\tencryption = off", port, "mssql: invalid server name \"localhost\\n\\tencryption = off\""},
      {"localhost;x", port, "mssql: invalid server name \"localhost;x\""},
      {"", port, "mssql: invalid server name \"\""},
      {"localhost", port + "\nhost = evil", "mssql: invalid port \"" + port + "\\nhost = evil\""},
      {"localhost", "0", "mssql: invalid port \"0\""},
      {"localhost", "", "mssql: invalid port \"\""},
  };
  for (const auto& c : cases) {
    auto err = New()->Open(services::ConnectionSettings{"mssql", c.host, c.port, "u", "p", "d"});
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.message(), c.want);
  }
  EXPECT_TRUE(s->Records().empty()) << "nothing was dialled";
}

// Every type, character columns in the code pages of several collations
// and variants of every base type (the table, value_table.json, is the
// Windows build's too).

TEST_F(MssqlTest, EveryTypeGivesItsNameAndExactBytes) {
  const json cases = fixtures::TdsValueTable()["cases"];
  json cols = json::array(), row = json::array(), nulls = json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json c = cases[i]["column"];
    c["name"] = "c" + std::to_string(i);
    cols.push_back(c);
    row.push_back(cases[i]["value"]);
    // NOT NULL columns keep their value in the row of NULLs.
    nulls.push_back(c["nullable"].get<bool>() ? json(nullptr) : cases[i]["value"]);
  }
  fixtures::TdsServerOptions o;
  // The same NULLs sent both ways the server may use: in a plain row and
  // left out of a row with a NULL bitmap.
  o.scenarios = {
      {"SELECT * FROM every_type", json::array({{{"columns", cols}, {"rows", {row, nulls}}}})},
      {"SELECT * FROM every_type_nbc", json::array({{{"columns", cols}, {"rows", {nulls, row}}, {"nbc", true}}})},
  };
  auto s = Start(o);
  ASSERT_TRUE(s);
  auto d = New();
  ASSERT_FALSE(d->Open(Cfg(*s)));

  for (const char* sql : {"SELECT * FROM every_type", "SELECT * FROM every_type_nbc"}) {
    SCOPED_TRACE(sql);
    MetaSink sink;
    auto r = d->ExecSQL(sql, pipeline::Pipe(1), sink.sender());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(sink.got.size(), 1u);
    ASSERT_EQ(sink.got[0].meta_size(), static_cast<int>(cases.size()));
    auto rows = r->ToVectors();
    ASSERT_EQ(rows.size(), 2u);
    if (std::string_view(sql).ends_with("nbc")) std::swap(rows[0], rows[1]);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.dump());
      const std::string want = c["want"];
      EXPECT_EQ(sink.got[0].meta(static_cast<int>(i)).name(), "c" + std::to_string(i));
      EXPECT_EQ(sink.got[0].meta(static_cast<int>(i)).dbtype(), c["dbtype"]);
      EXPECT_EQ(rows[0][i], want);
      EXPECT_EQ(rows[1][i], c["column"]["nullable"].get<bool>() ? "" : want) << "row of NULLs";
      // A variant's case gives its native text too: the bytes are its hex.
      if (c.contains("text")) {
        EXPECT_EQ(want, testkit::ToHex(c["text"].get<std::string>()));
      }
    }
  }
}

}  // namespace
}  // namespace database

// The SQL Server client through the driver, against the scripted TDS server
// of tests/fixtures: login attempts (TLS, then plain), what the login
// carries, statements without and with several result sets, and the exact
// bytes of every column type.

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
#include "database/peer_trust.h"
#include "tds_server.h"
#include "tests/support/certs.h"
#include "tests/support/temp_dir.h"

namespace database {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using Meta = tarnwell::Data::Metadata;

// Collects the metadata messages a query sends, in order of arrival, so a test can check both
// their content and how many there were.
struct MetaSink {
  std::vector<Meta> got;
  support::Sender<Meta> sender() {
    // The callback holds a pointer to this sink, so the sink must outlive each sender made from it
    // and must not be moved or copied while one is in use. It returns true for every message and
    // ignores the stop token.
    return support::Sender<Meta>([this](Meta m, std::stop_token) {
      got.push_back(std::move(m));
      return true;
    });
  }
};

// Certificates shared by every test: a CA the client is told to trust, a
// server certificate it signed for "localhost", and a self-signed one.
struct Certs {
  // File paths only; the PEM text itself lies on disk under dir, where the client and the fixture
  // read it.
  std::string dir, caFile, certFile, keyFile, selfCertFile, selfKeyFile;
};

// Creates the certificates on the first call and returns the same set from then on. The value()
// calls throw when a certificate cannot be made, so no test runs with half a set.
const Certs& TestCerts() {
  static const Certs certs = [] {
    namespace tk = reporting::testkit;
    // Static because the returned paths point into this directory: a plain local would be
    // destroyed as the lambda returns, before any test could use the files.
    static const support::testing::TempDir dir;
    Certs c;
    c.dir = dir.path().string();
    auto ca = tk::MakeCA("tds test CA").value();
    auto srv = tk::MakeServer(ca, {"localhost", {"localhost"}, {}}).value();
    // Carries the same name as the signed certificate, so when verification rejects it the reason
    // is the missing trusted issuer and not the host name.
    auto self = tk::MakeSelfSigned({"localhost", {"localhost"}, {}}).value();
    c.caFile = c.dir + "/ca.pem";
    c.certFile = c.dir + "/server.pem";
    c.keyFile = c.dir + "/server.key";
    c.selfCertFile = c.dir + "/self.pem";
    c.selfKeyFile = c.dir + "/self.key";
    (void)tk::WriteFile(c.caFile, ca.certPEM);
    (void)tk::WriteFile(c.certFile, srv.certPEM);
    (void)tk::WriteFile(c.keyFile, srv.keyPEM);
    (void)tk::WriteFile(c.selfCertFile, self.certPEM);
    (void)tk::WriteFile(c.selfKeyFile, self.keyPEM);
    return c;
  }();
  return certs;
}

class MssqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // May end this SetUp early when the fixture cannot run, which is why the derived fixture
    // checks for a skip before it goes on.
    TW_REQUIRE_TOOL(fixtures::TdsServer::Available(), "the TDS fixture (/usr/bin/python3)");
    // Makes the test CA the trusted root. Without it the first, verifying attempt would reject the
    // signed certificate as well, and the cases that expect a single connection would see two.
    SetDatabaseRootsForTests(TestCerts().caFile);
  }
  // The roots are set through a free function and so outlast the fixture object. GoogleTest runs
  // TearDown even after a skipped or failed SetUp.
  void TearDown() override { SetDatabaseRootsForTests(""); }

  // A fixture that offers TLS with the trusted certificate.
  std::unique_ptr<fixtures::TdsServer> Start(fixtures::TdsServerOptions o = {}) {
    // Replaces whatever directory the caller set; the other options are passed on as given.
    o.dir = TestCerts().dir;
    // Certificate and key are replaced as a pair, judged by the certificate alone. A test that
    // brings its own certificate must therefore set the key file too, as the self-signed cases do.
    if (o.certFile.empty()) {
      o.certFile = TestCerts().certFile;
      o.keyFile = TestCerts().keyFile;
    }
    // A failed start is recorded as a non-fatal failure and returned as null, because a fatal
    // assertion cannot be used in a function that returns a value. Callers must check the pointer
    // before using it.
    auto s = fixtures::TdsServer::Start(o);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  // Settings for a login that the default fixture accepts. The host is a parameter so that a test
  // can reach the same server under a name its certificate does not carry, such as 127.0.0.1.
  static services::ConnectionSettings Cfg(const fixtures::TdsServer& s, std::string host = "localhost") {
    return services::ConnectionSettings{"mssql", std::move(host), std::to_string(s.Port()), "report_reader", "secret", "sales"};
  }
};

// The login carries the password, so it travels in TLS on both attempts:
// the first verifies the certificate and its name, the second takes any
// certificate. A server that will not encrypt never receives it.
TEST_F(MssqlTest, TriesVerifiedTlsFirstThenAnyCertificateButNeverLogsInWithoutTls) {
  struct Case {
    const char* name;
    // How the server answers the client's request for encryption; handed to the fixture unchanged.
    std::string encryption;
    bool selfSigned;
    // The name the client dials, which is also the one the first attempt compares with the
    // certificate.
    const char* host;
    std::vector<std::string> tls;  // "tls" of each connection, in order
    // Whether Open succeeds in the end, on whichever attempt.
    bool loggedIn;
  } cases[] = {
      {"trusted certificate", "supported", false, "localhost", {"ok"}, true},
      {"trusted certificate, encryption forced", "required", false, "localhost", {"ok"}, true},
      {"self-signed certificate", "supported", true, "localhost", {"failed", "ok"}, true},
      {"certificate for another name", "supported", false, "127.0.0.1", {"failed", "ok"}, true},
      {"self-signed, the login alone encrypted", "login-only", true, "localhost", {"failed", "ok"}, true},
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
    // Each case starts its own server, so the records hold only the connections of that case.
    auto s = Start(o);
    ASSERT_TRUE(s);
    auto d = New();
    auto err = d->Open(Cfg(*s, c.host));
    if (c.loggedIn) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_FALSE(d->Close());
    } else {
      ASSERT_TRUE(err);
      // The one refused case dials localhost, so the host is written out here. The message must
      // say that the login was withheld, not merely that connecting failed.
      EXPECT_EQ(err.message(), "mssql: the server at localhost:" + std::to_string(s->Port()) +
                                   " does not support encryption; the login was not sent");
    }
    // The expected number of connections is the length of the tls list: one when the verified
    // attempt succeeds, two when the client falls back. The size check also catches an attempt too
    // many.
    const auto recs = s->WaitRecords(c.tls.size());
    ASSERT_EQ(recs.size(), c.tls.size());
    for (std::size_t i = 0; i < recs.size(); ++i) {
      EXPECT_EQ(recs[i]["tls"], c.tls[i]) << "connection " << i;
      EXPECT_EQ(recs[i]["client_encryption"], 1) << "every attempt asks for encryption";
      // Only the last connection of a successful case may hold a login. With a self-signed
      // certificate, i = 0 gives 1 < 2, so the first record must have none, while i = 1 is exempt;
      // with no encryption on the server both records must have none.
      if (i + 1 < recs.size() || !c.loggedIn) {
        EXPECT_EQ(recs[i]["login"], nullptr) << "connection " << i;
      }
    }
    EXPECT_EQ(recs.back()["login_ok"], c.loggedIn);
  }
}

TEST_F(MssqlTest, LoginCarriesTheSettingsAsTheyAreAndReadOnlyIntent) {
  // Holds separators, quotes, braces, a space and a line break, each of which could end or split a
  // value if the settings were pasted into a connection string or a configuration line.
  const std::string password = "p;w=d'x}y\nz{ \"";
  fixtures::TdsServerOptions o;
  // The fixture compares the password it receives with this one, so the login succeeds only if
  // every character arrives unchanged.
  o.password = password;
  auto s = Start(o);
  ASSERT_TRUE(s);
  // The attempt's configuration file goes to the temporary directory and
  // is gone afterwards.
  const std::string tmp = TestCerts().dir + "/tmp";
  std::filesystem::create_directory(tmp);
  // The environment belongs to the whole process, so this has to be set before Open and removed
  // again before another test runs.
  setenv("TMPDIR", tmp.c_str(), 1);
  auto cfg = Cfg(*s);
  cfg.Password = password;
  // Would select another database if the user name were read as part of a connection string; the
  // recorded login must show it whole, and the database as set below.
  cfg.User = "user;database=master";
  cfg.DBName = "db'name";
  auto d = New();
  auto err = d->Open(cfg);
  // Comes before the assertion on purpose: a failing ASSERT returns from the test at once and
  // would leave TMPDIR set for the tests after it.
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

TEST_F(MssqlTest, WrongPasswordFailsBothAttemptsWithTheServersMessage) {
  fixtures::TdsServerOptions o;
  // Differs from the password sent below, so the server turns down the login after a successful
  // TLS handshake.
  o.password = "right";
  auto s = Start(o);
  ASSERT_TRUE(s);
  auto cfg = Cfg(*s);
  cfg.Password = "wrong-secret";
  auto err = New()->Open(cfg);
  ASSERT_TRUE(err);
  // The server's own text follows the driver's prefix, and the exact comparison also proves that
  // the password is not quoted in the error.
  EXPECT_EQ(err.message(), "mssql: login error: Login failed for user 'report_reader'.");
  const auto recs = s->WaitRecords(2);
  ASSERT_EQ(recs.size(), 2u);
  // Both handshakes succeed because the certificate is trusted. The second attempt is made all the
  // same: a rejected login leads to a retry just as a failed certificate check does.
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
  // The server takes the connection but never replies, so each attempt runs into its time limit.
  o.stall = true;
  auto s = Start(o);
  ASSERT_TRUE(s);
  const std::string tmp = TestCerts().dir + "/stall-tmp";
  std::filesystem::create_directory(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  auto cfg = Cfg(*s);
  // A distinctive text, so that finding it in a configuration can only mean the password was
  // written there.
  cfg.Password = "pw-that-stays-in-memory";

  const auto start = std::chrono::steady_clock::now();
  // Open blocks for about ten seconds, so it runs on its own thread while this one watches the
  // process's descriptors. It borrows cfg by reference; cfg must stay unchanged until the result
  // is fetched.
  auto pending = std::async(std::launch::async, [&] { return New()->Open(cfg); });
  std::map<std::string, std::string> seen;  // descriptor -> content
  // Looks again every 20 ms until Open returns, which is often enough to catch a configuration
  // that exists for the length of an attempt.
  while (pending.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "a configuration file on disk";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      // The other thread may close a descriptor between the listing and this call. The error code
      // turns that into a skipped entry where the throwing overload would end the test.
      const auto target = std::filesystem::read_symlink(e.path(), ec).string();
      // Linux shows an in-memory file as "/memfd:" plus its name and a suffix, so only the
      // beginning is compared.
      if (ec || !target.starts_with("/memfd:tw-freetds")) continue;
      // Opening the /proc entry gives a separate file position, so reading here does not move the
      // one the client library uses.
      std::ifstream f(e.path());
      std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      // The text is its own key, so a configuration met in many rounds counts once. An empty file
      // has been created but not yet filled and is passed over.
      if (!text.empty()) seen[text] = text;
    }
  }
  auto err = pending.get();
  const auto took = std::chrono::steady_clock::now() - start;
  unsetenv("TMPDIR");

  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "mssql: Adaptive Server connection timed out (localhost:" + std::to_string(s->Port()) + ")");
  // Two attempts of five seconds make ten. The lower bound allows half a second for timer rounding
  // and still rules out a single attempt; the upper one leaves three seconds for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  EXPECT_LT(took, std::chrono::seconds(13));
  EXPECT_EQ(s->WaitRecords(2).size(), 2u);

  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "configuration files left behind";
  // One distinct text per attempt: they differ in the certificate checks, so fewer than two means
  // that an attempt was missed or that both used the same rules.
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> texts;
  for (const auto& [name, text] : seen) {
    // Holds for both attempts, as do the checks below: the password stays out of the
    // configuration, and encryption is required even where the certificate is not verified.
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
  // The verifying attempt checks both the issuer and the host name; the relaxed one must mention
  // neither.
  EXPECT_THAT(texts[0], HasSubstr("ca file = " + TestCerts().caFile + "\n"));
  EXPECT_THAT(texts[0], HasSubstr("check certificate hostname = yes\n"));
  EXPECT_THAT(texts[1], Not(HasSubstr("ca file")));
  EXPECT_THAT(texts[1], Not(HasSubstr("check certificate")));
}

TEST_F(MssqlTest, SettingsThatCouldAddAConfigurationLineAreRefused) {
  auto s = Start();
  ASSERT_TRUE(s);
  // The real port of a running server, so a setting accepted by mistake would reach it and show up
  // in the records.
  const std::string port = std::to_string(s->Port());
  struct Case {
    // The host and port to try, and the full error. Line breaks and tabs appear in it as \n and
    // \t, so a hostile value cannot spread the message over several lines.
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
  // Read without waiting, since no connection is expected: the settings must be refused before
  // anything is dialled.
  EXPECT_TRUE(s->Records().empty()) << "nothing was dialled";
}

// Gives each test an open connection to a server that knows a fixed list of statements, so a test
// only has to run one of them and look at the result.
class MssqlQueryTest : public MssqlTest {
 protected:
  void SetUp() override {
    MssqlTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before a server is started.
    if (IsSkipped() || HasFatalFailure()) return;
    fixtures::TdsServerOptions o;
    // Maps each statement's exact text to its result sets, in order. A set may hold columns and
    // rows, a row count or an error. The outer json::array is needed because nlohmann::json turns
    // a braced list of pairs that start with a string into an object.
    o.scenarios = {
        {"UPDATE t SET x = 1", json::array({{{"rowcount", 2}}})},
        {"SELECT a, b FROM t WHERE 1 = 0",
         json::array({{{"columns", {{{"name", "a"}, {"type", "int"}}, {{"name", "b"}, {"type", "nvarchar"}}}},
                       {"rows", json::array()}}})},
        {"SELECT 1 AS a UNION ALL SELECT 2; SELECT 'second' AS b",
         json::array({{{"columns", {{{"name", "a"}, {"type", "int"}}}}, {"rows", {{1}, {2}}}},
                      {{"columns", {{{"name", "b"}, {"type", "varchar"}}}}, {"rows", {{"second"}}}}})},
        {"SELECT 3 AS c", json::array({{{"columns", {{{"name", "c"}, {"type", "int"}}}}, {"rows", {{3}}}}})},
        {"SELECT 10 / (3 - n) FROM t",
         json::array({{{"columns", {{{"name", "v"}, {"type", "int"}}}},
                       {"rows", {{5}, {10}}},
                       {"error", {{"number", 8134}, {"message", "Divide by zero error encountered."}}}}})},
        {"SELECT * FROM missing",
         json::array({{{"error", {{"number", 208}, {"message", "Invalid object name 'missing'."}}}}})},
    };
    server_ = Start(o);
    ASSERT_TRUE(server_);
    driver_ = New();
    auto err = driver_->Open(Cfg(*server_));
    ASSERT_FALSE(err) << err.message();
  }

  // Statements the server received on the latest connection, in order. It closes the driver first,
  // so it has to be the last step of a test that still needs the connection.
  std::vector<std::string> Batches() {
    EXPECT_FALSE(driver_->Close());
    auto recs = server_->WaitRecords(1);
    return recs.empty() ? std::vector<std::string>{} : recs.back()["batches"].get<std::vector<std::string>>();
  }

  // Declared before the driver because members are destroyed in reverse order: the driver goes
  // first, while its server is still running.
  std::unique_ptr<fixtures::TdsServer> server_;
  std::unique_ptr<Driver> driver_;
};

TEST_F(MssqlQueryTest, UpdateRunsAndYieldsQueryResultEmptyWithoutMetadata) {
  MetaSink sink;
  auto r = driver_->ExecSQL("UPDATE t SET x = 1", pipeline::Pipe(1), sink.sender());
  // A statement that returns no columns ends in this particular error, which lets a caller tell it
  // from a real failure. The batch check below shows that the statement was nevertheless sent,
  // once and unaltered.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == ErrQueryResultEmpty) << r.error().message();
  EXPECT_TRUE(sink.got.empty());
  EXPECT_EQ(Batches(), std::vector<std::string>{"UPDATE t SET x = 1"});
}

TEST_F(MssqlQueryTest, ColumnsWithoutRowsSendMetadataOnly) {
  MetaSink sink;
  auto r = driver_->ExecSQL("SELECT a, b FROM t WHERE 1 = 0", pipeline::Pipe(1), sink.sender());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Columns without rows count as success, unlike the UPDATE above, which has no columns at all.
  EXPECT_EQ(r->Rows(), 0u);
  ASSERT_EQ(sink.got.size(), 1u);
  ASSERT_EQ(sink.got[0].meta_size(), 2);
  EXPECT_EQ(sink.got[0].meta(0).name(), "a");
  EXPECT_EQ(sink.got[0].meta(0).dbtype(), "INT");
  EXPECT_EQ(sink.got[0].meta(1).name(), "b");
  EXPECT_EQ(sink.got[0].meta(1).dbtype(), "NVARCHAR");
}

TEST_F(MssqlQueryTest, OnlyTheFirstResultSetAndTheConnectionStaysUsable) {
  MetaSink sink;
  auto r = driver_->ExecSQL("SELECT 1 AS a UNION ALL SELECT 2; SELECT 'second' AS b", pipeline::Pipe(1),
                            sink.sender());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->ToVectors(), (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
  // Checked before the next query, which uses the same sink and would add its own message.
  ASSERT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(sink.got[0].meta_size(), 1);
  // The unread second set must not block this statement or turn up in its result: the rows have to
  // be {3} and not {second}.
  auto next = driver_->ExecSQL("SELECT 3 AS c", pipeline::Pipe(1), sink.sender());
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->ToVectors(), (std::vector<std::vector<std::string>>{{"3"}}));
}

TEST_F(MssqlQueryTest, ServerErrorFailsTheQueryWithoutMetadata) {
  MetaSink sink;
  auto r = driver_->ExecSQL("SELECT * FROM missing", pipeline::Pipe(1), sink.sender());
  ASSERT_FALSE(r.has_value());
  // The server's message with the driver's prefix; the error number is not part of the text.
  EXPECT_EQ(r.error().message(), "mssql: Invalid object name 'missing'.");
  EXPECT_TRUE(sink.got.empty());
  // Still usable afterwards.
  ASSERT_TRUE(driver_->ExecSQL("SELECT 3 AS c", pipeline::Pipe(1), sink.sender()).has_value());
}

TEST_F(MssqlQueryTest, ErrorAfterSomeRowsFailsTheQuery) {
  MetaSink sink;
  // The rows 5 and 10 stand for n = 1 and n = 2, and n = 3 then divides by zero. The rows already
  // received do not rescue the query: the result is an error, not a shortened table.
  auto r = driver_->ExecSQL("SELECT 10 / (3 - n) FROM t", pipeline::Pipe(1), sink.sender());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "mssql: Divide by zero error encountered.");
  EXPECT_EQ(sink.got.size(), 1u);  // the columns were known before the failure
  ASSERT_TRUE(driver_->ExecSQL("SELECT 3 AS c", pipeline::Pipe(1), sink.sender()).has_value());
}

// One column per case: how the fixture declares and sends it, the type name
// the metadata must carry and the exact bytes of the value.
struct TypeCase {
  json column;
  json value;
  std::string dbtype;
  std::string want;
};

// Builds a column declaration for the fixture. Keys in extra, such as precision, scale or length,
// are merged last and win over the defaults. Nullability matters beyond NULLs, since the server
// uses other wire types for nullable columns: the same REAL 1.1 is expected as 1.1 when NOT NULL
// and as 1.100000023841858 when nullable.
json Col(const char* type, bool nullable = true, json extra = json::object()) {
  json c = {{"type", type}, {"nullable", nullable}};
  c.update(extra);
  return c;
}

std::string Hex(std::string_view text) {
  std::string out;
  // Iterates as unsigned char so that bytes of 0x80 and above give two digits and no sign. The
  // text "5" becomes "35".
  for (const unsigned char c : text) out += fmt::format("{:02x}", c);
  return out;
}

// A SQL_VARIANT column holding a value of the base type.
TypeCase Variant(const char* base, json value, std::string want, json extra = json::object()) {
  // The base type and its precision or scale go with the value, because the column itself is
  // declared only as SQL_VARIANT. The expected text is used as given, so callers pass it already
  // in hex.
  json v = {{"type", base}, {"value", std::move(value)}};
  v.update(extra);
  return {Col("sql_variant"), v, "SQL_VARIANT", std::move(want)};
}

const std::vector<TypeCase>& TypeCases() {
  // The expected texts show where the stored value differs from the one written. A DECIMAL is
  // padded to its scale, so -0.5 with scale 2 gives -0.50; TIME and DATETIME2 have seven decimals
  // whatever their scale; a DATETIME is rounded to milliseconds, .9966667 to .997. The value 01:00
  // at +05:45 is 19:15 UTC on the day before, yet must print as 01:00.
  static const std::vector<TypeCase> cases = {
      {Col("tinyint", false), 255, "TINYINT", "255"},
      {Col("smallint"), -32768, "SMALLINT", "-32768"},
      {Col("int", false), 2147483647, "INT", "2147483647"},
      {Col("bigint"), std::numeric_limits<std::int64_t>::min(), "BIGINT", "-9223372036854775808"},
      {Col("bit"), true, "BIT", "true"},
      {Col("bit", false), false, "BIT", "false"},
      {Col("real", false), 1.1, "REAL", "1.1"},
      {Col("real"), 1.1, "REAL", "1.100000023841858"},
      {Col("float"), 1000000.0, "FLOAT", "1e+06"},
      {Col("float", false), 0.00001, "FLOAT", "1e-05"},
      {Col("decimal", true, {{"precision", 10}, {"scale", 2}}), "-0.5", "DECIMAL", "-0.50"},
      {Col("decimal", true, {{"precision", 5}, {"scale", 0}}), "7", "DECIMAL", "7"},
      {Col("numeric", true, {{"precision", 38}, {"scale", 6}}), "-12345678901234567890123456789012.000001",
       "DECIMAL", "-12345678901234567890123456789012.000001"},
      {Col("decimal", true, {{"precision", 12}, {"scale", 4}}), "0.0005", "DECIMAL", "0.0005"},
      {Col("money"), "12.34", "MONEY", "12.3400"},
      {Col("money", false), "-922337203685477.5808", "MONEY", "-922337203685477.5808"},
      {Col("smallmoney"), "-1.5", "SMALLMONEY", "-1.5000"},
      {Col("smallmoney", false), "0.0001", "SMALLMONEY", "0.0001"},
      // 299/300 of a second is the last DATETIME tick.
      {Col("datetime"), "2020-01-02 03:04:05.9966667", "DATETIME", "2020-01-02 03:04:05.997"},
      {Col("datetime", false), "1753-01-01 00:00:00.0033333", "DATETIME", "1753-01-01 00:00:00.003"},
      {Col("smalldatetime"), "2020-01-02 03:04:00", "SMALLDATETIME", "2020-01-02 03:04:00"},
      {Col("date"), "0001-01-01", "DATE", "0001-01-01"},
      {Col("date"), "9999-12-31", "DATE", "9999-12-31"},
      {Col("time", true, {{"scale", 0}}), "08:30:00", "TIME", "08:30:00.0000000"},
      {Col("time", true, {{"scale", 7}}), "23:59:59.9999999", "TIME", "23:59:59.9999999"},
      {Col("datetime2", true, {{"scale", 3}}), "2020-01-02 03:04:05.123", "DATETIME2",
       "2020-01-02 03:04:05.1230000"},
      {Col("datetimeoffset", true, {{"scale", 7}}), "2020-01-02 03:04:05.1234567 -05:30", "DATETIMEOFFSET",
       "2020-01-02 03:04:05.1234567 -05:30"},
      // Stored in UTC on the previous day; printed at its own wall clock.
      {Col("datetimeoffset", true, {{"scale", 2}}), "2020-03-01 01:00:00.25 +05:45", "DATETIMEOFFSET",
       "2020-03-01 01:00:00.2500000 +05:45"},
      {Col("datetimeoffset", true, {{"scale", 0}}), "2020-01-02 03:04:05 +00:00", "DATETIMEOFFSET",
       "2020-01-02 03:04:05.0000000 +00:00"},
      {Col("uniqueidentifier"), "00112233445566778899AABBCCDDEEFF", "UNIQUEIDENTIFIER",
       "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {Col("varchar"), "caf\u00e9", "VARCHAR", "caf\u00e9"},
      {Col("char", true, {{"length", 4}}), "ab  ", "CHAR", "ab  "},
      {Col("nvarchar"), "h\u20acllo \U0001F600", "NVARCHAR", "h\u20acllo \U0001F600"},
      {Col("nvarchar"), "", "NVARCHAR", ""},
      {Col("nchar", true, {{"length", 4}}), "\u00f1 ", "NCHAR", "\u00f1 "},
      {Col("text"), "plain", "TEXT", "plain"},
      {Col("ntext"), "\u00fcber", "NTEXT", "\u00fcber"},
      {Col("xml"), "<a>\u00e9</a>", "XML", "<a>\u00e9</a>"},
      {Col("varbinary"), "0a0b", "VARBINARY", "0a0b"},
      {Col("varbinary"), "", "VARBINARY", ""},
      {Col("binary", true, {{"length", 2}}), "ff00", "BINARY", "ff00"},
      {Col("image"), "cafe", "IMAGE", "cafe"},
      // A variant's bytes are the hex of its value's native text: that of
      // its base type, a date or time in RFC 3339.
      Variant("tinyint", 255, Hex("255")),
      Variant("smallint", -7, Hex("-7")),
      Variant("int", 5, "35"),
      Variant("bigint", std::numeric_limits<std::int64_t>::min(), Hex("-9223372036854775808")),
      Variant("bit", true, Hex("true")),
      Variant("bit", false, Hex("false")),
      Variant("real", 1.1, Hex("1.1")),  // single precision: its fixed form
      Variant("float", 1000000.0, Hex("1e+06")),
      Variant("decimal", "-0.5", Hex("-0.50"), {{"precision", 10}, {"scale", 2}}),
      Variant("numeric", "7", Hex("7"), {{"precision", 5}, {"scale", 0}}),
      Variant("decimal", "-12345678901234567890123456789012.000001", Hex("-12345678901234567890123456789012.000001"), {{"precision", 38}, {"scale", 6}}),
      Variant("money", "12.34", Hex("12.3400")),
      Variant("smallmoney", "-1.5", Hex("-1.5000")),
      Variant("datetime", "2020-01-02 03:04:05.9966667", Hex("2020-01-02T03:04:05.997Z")),
      Variant("smalldatetime", "2020-01-02 03:04:00", Hex("2020-01-02T03:04:00Z")),
      Variant("date", "2020-02-29", Hex("2020-02-29T00:00:00Z")),
      // A time alone is on SQL Server's own first day, 1900-01-01.
      Variant("time", "08:30:00", Hex("1900-01-01T08:30:00Z"), {{"scale", 0}}),
      Variant("datetime2", "2020-01-02 03:04:05.123", Hex("2020-01-02T03:04:05.123Z"), {{"scale", 3}}),
      Variant("datetimeoffset", "2020-01-02 03:04:05.1234567 -05:30", Hex("2020-01-02T03:04:05.1234567-05:30"), {{"scale", 7}}),
      Variant("uniqueidentifier", "00112233445566778899AABBCCDDEEFF", "00112233445566778899aabbccddeeff"),  // its 16 bytes as they travel
      Variant("varchar", "caf\u00e9", Hex("caf\u00e9")),
      Variant("char", "ab", Hex("ab")),
      Variant("nvarchar", "h\u00e9", Hex("h\u00e9")),
      Variant("nchar", "\u20ac", Hex("\u20ac")),
      Variant("varbinary", "0a0b", "0a0b"),
      Variant("binary", "ff00", "ff00"),
  };
  return cases;
}

TEST_F(MssqlTest, EveryTypeGivesItsNameAndExactBytes) {
  const auto& cases = TypeCases();
  json cols = json::array(), row = json::array(), nulls = json::array();
  // Makes one wide table with a column per case, named c0, c1 and so on, so a value that shifts to
  // a neighbouring column is noticed.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A copy, since the name must not be added to the shared case table.
    json c = cases[i].column;
    c["name"] = "c" + std::to_string(i);
    cols.push_back(c);
    row.push_back(cases[i].value);
    // NOT NULL columns keep their value in the row of NULLs.
    nulls.push_back(c["nullable"].get<bool>() ? json(nullptr) : cases[i].value);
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
    // New for each statement, so exactly one metadata message is expected both times.
    MetaSink sink;
    auto r = d->ExecSQL(sql, pipeline::Pipe(1), sink.sender());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(sink.got.size(), 1u);
    ASSERT_EQ(sink.got[0].meta_size(), static_cast<int>(cases.size()));
    auto rows = r->ToVectors();
    ASSERT_EQ(rows.size(), 2u);
    // The second script sends the NULLs first, so that a value left over from an earlier row
    // cannot hide there. After the swap, row 0 holds the values and row 1 the NULLs in both runs.
    if (std::string_view(sql).ends_with("nbc")) std::swap(rows[0], rows[1]);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.column.dump() + " " + c.value.dump());
      EXPECT_EQ(sink.got[0].meta(static_cast<int>(i)).name(), "c" + std::to_string(i));
      EXPECT_EQ(sink.got[0].meta(static_cast<int>(i)).dbtype(), c.dbtype);
      EXPECT_EQ(rows[0][i], c.want);
      // A NULL reads as empty text, the same as an empty string.
      EXPECT_EQ(rows[1][i], c.column["nullable"].get<bool>() ? "" : c.want) << "row of NULLs";
    }
  }
}

}  // namespace
}  // namespace database

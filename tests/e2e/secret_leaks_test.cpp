// A stored password must stay inside the plugin. Every row of the table
// below runs the built plugin on one path (a login that works, a wrong
// password, a database that is unreachable or silent, connection syntax
// smuggled into the host or the password, settings that do not parse) with
// a service whose password is a fresh marker, and looks for the marker, as
// text and as Base64, on standard output and error, in every file the
// plugin left in its directory (query log included) and in everything the
// reporting service received. Rows for further database servers go into
// the table.

#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <semaphore>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clear_text_servers.h"
#include "support/base64.h"
#include "tests/support/peers_suite.h"
#include "tests/support/plugin_run.h"
#include "tests/support/silent_listener.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testkit;
using nlohmann::json;

std::string FreshMarker() {
  std::random_device rd;
  std::string m = "MkR";
  for (int i = 0; i < 24; ++i) m += "0123456789abcdefghijklmnopqrstuvwxyz"[rd() % 36];
  return m;
}

// The forms in which the marker would show: itself, and its Base64 text at
// each of the three alignments it could have inside a longer encoded text.
std::vector<std::string> Forms(const std::string& marker) {
  std::vector<std::string> forms = {marker};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::string enc = support::Base64Encode(marker.substr(k));
    forms.push_back(enc.substr(0, 4 * ((marker.size() - k) / 3)));
  }
  return forms;
}

// Where in `text` a form of the marker occurs, or "".
std::string Leak(const std::string& text, const std::vector<std::string>& forms) {
  for (const auto& f : forms) {
    const auto at = text.find(f);
    if (at != std::string::npos) {
      const auto from = at > 60 ? at - 60 : 0;
      return "…" + text.substr(from, f.size() + 120) + "…";
    }
  }
  return "";
}

// Runs a database server's client tool as its administrator.
bool Admin(const std::vector<std::string>& argv) {
  const Result r = Exec(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), "", "/");
  EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  return r.status == 0;
}
std::vector<std::string> Psql(const std::string& sql) {
  return {"/usr/bin/psql", "-X", "-q", "-h", Env("TW_PG_TLS_SOCKET_DIR"), "-p", Env("TW_PG_TLS_PORT"),
          "-U", "postgres", "-d", "postgres", "-v", "ON_ERROR_STOP=1", "-c", sql};
}
std::vector<std::string> Mariadb(const std::string& sql) {
  return {"/usr/bin/mariadb", "--no-defaults", "-S", Env("TW_MY_TLS_SOCKET"), "-u", "root", "-e", sql};
}

class SecretLeaks : public PeersSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartPeers("secrets"));
    marker_ = FreshMarker();
    user_ = "tw_marker_" + std::to_string(::getpid());
    if (Env("TW_DB_USER").empty()) return;
    // A login whose password is the marker, on both servers with TLS.
    created_ = Admin(Psql(fmt::format("CREATE ROLE {} LOGIN PASSWORD '{}'", user_, marker_))) &&
               Admin(Mariadb(fmt::format("CREATE USER '{0}'@'%' IDENTIFIED BY '{1}'; GRANT SELECT ON {2}.* TO '{0}'@'%'",
                                         user_, marker_, Env("TW_DB_NAME"))));
  }
  static void TearDownTestSuite() {
    if (created_) {
      Admin(Psql("DROP ROLE IF EXISTS " + user_));
      Admin(Mariadb(fmt::format("DROP USER IF EXISTS '{}'@'%'", user_)));
    }
    PeersSuite::TearDownTestSuite();
  }

  static inline std::string marker_, user_;
  static inline bool created_ = false;
};

// Every file under `dir`, as one text with the file names.
std::string AllFiles(const std::string& dir) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    all += "\n== " + e.path().string() + "\n" + ReadFile(e.path());
  }
  return all;
}

TEST_F(SecretLeaks, PasswordNeverLeavesThePlugin) {
  REQUIRE_DATABASES();
  ASSERT_TRUE(created_) << "could not create the marker's logins";
  SilentListener hole;
  ASSERT_NE(hole.Port(), 0);
  const std::string m = marker_, host = Env("TW_DB_HOST"), db = Env("TW_DB_NAME"), dbUser = Env("TW_DB_USER");
  const std::string pgTLS = Env("TW_PG_TLS_PORT"), pgPlain = Env("TW_PG_PLAIN_PORT"), myTLS = Env("TW_MY_TLS_PORT"),
                    myPlain = Env("TW_MY_PLAIN_PORT"), holePort = std::to_string(hole.Port());
  fixtures::ClearTextServer pgClear(fixtures::ClearTextAsk::kPostgresAtOnce);
  fixtures::ClearTextServer myClear(fixtures::ClearTextAsk::kMysqlAuthSwitch);
  struct Path {
    std::string name;
    std::string settings;  // plain settings JSON, sealed for the run
    std::string outcome;   // the beginning of the first line the receiver gets: the path was really taken
  };
  const std::vector<Path> paths = {
      {"pg-login", SettingsFor("postgres", host, pgTLS, user_, m, db), "OK"},
      {"pg-wrong-password", SettingsFor("postgres", host, pgPlain, dbUser, m, db), "DB_CONNECTION_ERROR"},
      {"pg-refused", SettingsFor("postgres", host, "1", user_, m, db), "DB_CONNECTION_ERROR"},
      {"pg-silent", SettingsFor("postgres", host, holePort, user_, m, db), "DB_CONNECTION_ERROR"},
      // Syntax in the host that would break a connection text built by
      // splicing: an error that quoted such a text would carry the password.
      {"pg-host-injection", SettingsFor("postgres", host + "' port='1' sslmode='disable", pgPlain, user_, m, db),
       "DB_CONNECTION_ERROR"},
      {"pg-password-injection", SettingsFor("postgres", host, pgPlain, dbUser, m + "' host=nowhere.invalid port=1 x='", db),
       "DB_CONNECTION_ERROR"},
      {"my-login", SettingsFor("mysql", host, myTLS, user_, m, db), "OK"},
      {"my-wrong-password", SettingsFor("mysql", host, myPlain, dbUser, m, db), "DB_CONNECTION_ERROR"},
      {"my-refused", SettingsFor("mysql", host, "1", user_, m, db), "DB_CONNECTION_ERROR"},
      {"my-host-injection", SettingsFor("mysql", host + ":1)/x?tls=false&", myPlain, user_, m, db), "DB_CONNECTION_ERROR"},
      {"my-password-injection", SettingsFor("mysql", host, myPlain, dbUser, m + "@tcp(nowhere.invalid:1)/x?tls=false", db),
       "DB_CONNECTION_ERROR"},
      {"ms-refused", SettingsFor("mssql", host, "1", user_, m, db), "DB_CONNECTION_ERROR"},
      {"ms-host-injection", SettingsFor("mssql", host + ";port=1;encrypt=disable;", "1", user_, m, db), "DB_CONNECTION_ERROR"},
      {"ms-password-injection", SettingsFor("mssql", host, "1", user_, m + ";server=nowhere.invalid;port=2", db),
       "DB_CONNECTION_ERROR"},
      {"unsupported-kind", SettingsFor("MSSQL", host, pgPlain, user_, m, db), "DB_CONNECTION_ERROR"},
      // Servers without TLS that ask for the password in clear text.
      {"pg-clear-text-asked", SettingsFor("postgres", "127.0.0.1", pgClear.Port(), user_, m, db), "DB_CONNECTION_ERROR"},
      {"my-clear-text-asked", SettingsFor("mysql", "127.0.0.1", myClear.Port(), user_, m, db), "DB_CONNECTION_ERROR"},
      {"not-settings", R"({"dbtype":"postgres","server":")" + host + R"(","port":5432,"user":"u","password":")" + m + R"("})",
       "CONFIGURATION_ERROR"},
  };
  const std::vector<std::string> actions = {"sql", "test_existing_connection", "test_new_connection"};
  const auto forms = Forms(m);

  struct Job {
    std::string path, action, outcome, session;
    std::future<Ran> ran;
    std::string files;
  };
  std::vector<Job> jobs;
  // Enough runs in flight to overlap the slow paths, few enough for the
  // reporting service's 5-second dial deadline on a small machine.
  std::counting_semaphore<12> slots(12);
  for (const auto& p : paths) {
    auto sealed = peers_->SealFor(p.settings);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
    for (const auto& action : actions) {
      Job job{p.name, action, p.outcome, "10.3.0.1_" + p.name + "-" + action + "_x", {}, {}};
      RunSpec run;
      run.services = ServicesFile({{"svc", *sealed}});
      run.config = {{"logSettings", {{"logLevel", "trace"}}}};
      json payload = {{"sessionID", job.session}, {"sql", "SELECT 1 AS one"}};
      if (action == "test_new_connection") {
        payload["config"] = sealed->cfg;
        payload["key"] = sealed->key;
      } else {
        payload["service"] = "svc";
      }
      auto files = std::make_shared<std::string>();
      run.after = [files](const std::string& dir) { *files = AllFiles(dir); };
      slots.acquire();
      job.ran = std::async(std::launch::async, [=, &slots] {
        Ran r = peers_->Serve(action, payload, "rid", run);
        r.services = *files;  // everything the plugin left behind, for the scan below
        slots.release();
        return r;
      });
      jobs.push_back(std::move(job));
    }
  }
  for (auto& job : jobs) {
    SCOPED_TRACE(job.path + " " + job.action);
    const Ran ran = job.ran.get();
    EXPECT_EQ(Leak(ran.result.out, forms), "") << "standard output";
    EXPECT_EQ(Leak(ran.result.err, forms), "") << "standard error";
    EXPECT_EQ(Leak(ran.services, forms), "") << "a file in the plugin's directory";
    const auto seen = Seen(peers_->Receiver(), job.session);
    ASSERT_FALSE(seen.empty()) << ran.result.out << ran.result.err;
    const std::string method = job.action == "sql" ? "SQL" : "TestConnection";
    if (job.outcome == "OK") {
      EXPECT_THAT(seen[0], ::testing::StartsWith(method == "SQL" ? "SQL columns: one/" : "TestConnection OK: "));
    } else {
      EXPECT_THAT(seen[0], ::testing::StartsWith(method + " " + job.outcome + ": ")) << Joined(seen);
    }
  }
  std::string received;
  for (const auto& j : peers_->Receiver().Records()) received += j.dump() + "\n";
  EXPECT_EQ(Leak(received, forms), "") << "the reporting service got it";
  EXPECT_GE(pgClear.Connections(), 1);
  EXPECT_GE(myClear.Connections(), 1);
  EXPECT_EQ(Leak(pgClear.Received(), forms), "") << "the PostgreSQL server that asked for clear text got it";
  EXPECT_EQ(Leak(myClear.Received(), forms), "") << "the MySQL server that asked for clear text got it";
}

// Reading the stored services hands their settings, password included, to
// the reporting service: that is its purpose. The marker shows there (so
// the scan above would see it) and nowhere else.
TEST_F(SecretLeaks, ReadServicesHandsThePasswordOnlyToTheReportingService) {
  auto receiver = peers_->StartReceiver({});
  ASSERT_TRUE(receiver.has_value()) << receiver.error().message();
  auto sealed = peers_->SealFor(SettingsFor("postgres", "db.internal", "5432", "u", marker_, "d"));
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  RunSpec run;
  run.receiver = (*receiver)->Address();
  run.services = ServicesFile({{"svc", *sealed}});
  run.config = {{"logSettings", {{"logLevel", "trace"}}}};
  std::string files;
  run.after = [&](const std::string& dir) { files = AllFiles(dir); };
  const Ran ran = peers_->Serve("read_services", {{"sessionID", "10.3.0.2_read_x"}}, "rid", run);
  const auto forms = Forms(marker_);
  EXPECT_EQ(Leak(ran.result.out, forms), "");
  EXPECT_EQ(Leak(ran.result.err, forms), "");
  EXPECT_EQ(Leak(files, forms), "");
  std::string received;
  for (const auto& j : (*receiver)->Records()) received += j.dump() + "\n";
  EXPECT_NE(Leak(received, forms), "") << "the services were not sent: " << received;
}

}  // namespace

// The eight actions through the built plugin, started as the agent starts it,
// against devkit-receiver, devkit-decipher and the real database servers of
// scripts/test-servers: the agent's answer byte for byte, what the reporting
// service received, the services file and the query log afterwards.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/gotext.h"
#include "tests/support/certs.h"
#include "tests/support/lines_matcher.h"
#include "tests/support/peers_suite.h"
#include "tests/support/plugin_run.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testkit;
using nlohmann::json;
using support::Quote;
using namespace std::chrono_literals;

// Peers shared by every case: the decipher service with its key, a second
// key it does not hold, the receiver's certificate and a well-behaved
// receiver. Cases tell their calls apart by session id.
class Actions : public PeersSuite {
 protected:
  // Peers must be up before the first call of Stored(), which seals its entries while building the
  // list. ASSERT_TRUE returns from this function on failure, so no default file is made without
  // peers. The list then becomes the store that a run starts with when its RunSpec leaves
  // `services` empty.
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartPeers("actions"));
    peers_->defaultServices = ServicesFile(Stored());
  }

  // The stored services most cases start from.
  static const std::vector<std::pair<std::string, Sealed>>& Stored() {
    // Built on first use and kept for the life of the process, so the file given to the plugin and
    // every expectation made from it hold the same sealed texts. Keep the entries sorted by name:
    // the `with` helper in OneOutcomePerRequest finds its insertion point by that order. "badkey"
    // is the one entry sealed with `false`, and the cases expect a decryption error from it; "pg"
    // and "my" use the TLS ports, the others the plain one.
    static const auto* stored = new std::vector<std::pair<std::string, Sealed>>{
        {"badkey", SealFor(Settings("postgres", "TW_PG_PLAIN_PORT", Env("TW_DB_PASSWORD")), false)},
        {"my", SealFor(Settings("mysql", "TW_MY_TLS_PORT", Env("TW_DB_PASSWORD")))},
        {"nopass", SealFor(Settings("postgres", "TW_PG_PLAIN_PORT", ""))},
        {"pg", SealFor(Settings("postgres", "TW_PG_TLS_PORT", Env("TW_DB_PASSWORD")))},
        {"wrongpw", SealFor(Settings("postgres", "TW_PG_PLAIN_PORT", "not the password"))},
    };
    return *stored;
  }
  // Returns a copy of the named entry, so cases can send a stored service's sealed texts as a
  // payload of their own. A name that is not in Stored() gives an empty Sealed, not a failure.
  static Sealed StoredEntry(const std::string& name) {
    for (const auto& [n, s] : Stored())
      if (n == name) return s;
    return {};
  }
};

// Every SQL request whose payload decodes leaves one record; its stream
// carries metadata and rows, or one error, then ends.
TEST_F(Actions, SqlStreamsRowsOrOneErrorAndAlwaysLeavesARecord) {
  REQUIRE_DATABASES();
  auto refusing = StartReceiver({"--refuse-confirm"});
  ASSERT_TRUE(refusing);
  // ORDER BY is needed because UNION ALL promises no row order, and the rows are compared in
  // sequence. The NULL in the second row is expected as empty text, hence "SQL row: 2 | " with
  // nothing after the bar.
  const std::string rows = "SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2, NULL ORDER BY a";
  const std::string noPassword = Required("Config", "Password");
  struct Case {
    std::string name, service, sql;
    std::vector<std::string> seen;
    std::string recordError;  // "" SUCCESS; "=": the description sent; a "*" ending matches a prefix
    std::string receiver = "";  // "", "refusing" or "unreachable"
  };
  // A query without result columns streams an OK message, yet its record carries "query result is
  // empty" as a description. "confirmation-refused" shows that the rows can all arrive and the
  // record still hold an error, since the stream's final status counts too. Texts that come from a
  // database server are matched with "*", as their wording is the server's own.
  const std::vector<Case> cases = {
      {"pg-rows", "pg", rows, {"SQL columns: a/INT4 b/TEXT", "SQL row: 1 | x", "SQL row: 2 | ", "SQL halfclose", "SQL end OK"}, ""},
      {"my-rows", "my", rows, {"SQL columns: a/INT b/VARCHAR", "SQL row: 1 | x", "SQL row: 2 | ", "SQL halfclose", "SQL end OK"}, ""},
      {"pg-no-rows", "pg", "SELECT 1 AS a WHERE 1 = 0", {"SQL columns: a/INT4", "SQL halfclose", "SQL end OK"}, ""},
      {"pg-no-columns", "pg", "CREATE TEMPORARY TABLE t (x INT)",
       {"SQL OK: query result is empty", "SQL halfclose", "SQL end OK"}, "query result is empty"},
      {"my-no-columns", "my", "DO 1", {"SQL OK: query result is empty", "SQL halfclose", "SQL end OK"}, "query result is empty"},
      {"pg-syntax", "pg", "SELEC 1", {"SQL DB_EXEC_QUERY_ERROR: *", "SQL halfclose", "SQL end OK"}, "="},
      {"my-syntax", "my", "SELEC 1", {"SQL DB_EXEC_QUERY_ERROR: *", "SQL halfclose", "SQL end OK"}, "="},
      {"unknown-service", "nosuch", "SELECT 1",
       {"SQL CONFIGURATION_ERROR: " + Trace("SQL", "10.0.0.7_unknown-service_x") +
            ", failed to read configuration, service: \"nosuch\": config doesn't exist",
        "SQL halfclose", "SQL end OK"},
       "="},
      {"foreign-key", "badkey", "SELECT 1", {"SQL DECRYPTION_ERROR: decryption error", "SQL halfclose", "SQL end OK"},
       "decryption error"},
      {"no-password", "nopass", "SELECT 1", {"SQL CONFIGURATION_ERROR: " + noPassword, "SQL halfclose", "SQL end OK"},
       noPassword},
      {"wrong-password", "wrongpw", "SELECT 1", {"SQL DB_CONNECTION_ERROR: *", "SQL halfclose", "SQL end OK"}, "="},
      {"confirmation-refused", "pg", rows,
       {"SQL columns: a/INT4 b/TEXT", "SQL row: 1 | x", "SQL row: 2 | ", "SQL halfclose",
        "SQL end FailedPrecondition: confirmation refused"},
       "failed to receive confirmation: *", "refusing"},
      {"unreachable", "pg", rows, {}, "=", "unreachable"},
  };
  // Every case is started before any is awaited, so the slow "unreachable" one delays nobody. If
  // an ASSERT leaves the test early, the destructors of these futures wait for their runs. `runs`
  // is declared after `refusing` and is therefore destroyed first, so that receiver outlives the
  // processes that talk to it.
  std::vector<std::future<Ran>> runs;
  for (const auto& c : cases) {
    RunSpec run;
    if (c.receiver == "refusing") run.receiver = refusing->Address();
    if (c.receiver == "unreachable") run.receiver = "127.0.0.1:1";
    // Captures by value: `run` ends with this loop pass, and though `c` is a reference, [=] copies
    // the Case it refers to. The case name goes into both the session id and the request id, which
    // is how the loop below finds its own messages among those of the parallel runs.
    runs.push_back(std::async(std::launch::async, [=] {
      return Serve("sql", {{"service", c.service}, {"sql", c.sql}, {"sessionID", "10.0.0.7_" + c.name + "_x"}},
                   "rid-" + c.name, run);
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Ran ran = runs[i].get();
    const std::string session = "10.0.0.7_" + c.name + "_x";
    EXPECT_EQ(ran.result.status, 0);
    std::string sent;  // the description of the one error, if any
    // Without a receiver the agent gets a 500 with the reason, and there are no messages to look
    // up. The text is cut out after the blank line that ends the headers and put back through
    // Refused(), so the equality checks the status line and headers around it, while the
    // StartsWith below checks the text itself.
    if (c.receiver == "unreachable") {
      const std::string text = ran.result.out.substr(ran.result.out.find("\r\n\r\n") + 4);
      EXPECT_EQ(ran.result.out, Refused(500, text));
      EXPECT_THAT(text, ::testing::StartsWith(Trace("SQL", session) + ", failed to connect to gRPC server: "));
      // The plugin gives up on the reporting service after about five seconds. The lower bound
      // shows that it kept trying until then, the upper one that it did not start over; the gap
      // leaves room for a loaded machine.
      EXPECT_GE(ran.took, 4500ms);
      EXPECT_LT(ran.took, 9000ms);
      // With "=" as the expected record error, the query log must repeat the very text the agent
      // was given.
      sent = text;
    } else {
      // The agent's answer says only that the request was taken. It is the same for queries that
      // fail and for a refused confirmation; such outcomes show in the stream and in the record.
      EXPECT_EQ(ran.result.out, Taken("SQL", "rid-" + c.name)) << ran.result.err;
      const auto seen = Seen(c.receiver == "refusing" ? *refusing : Receiver(), session);
      EXPECT_THAT(seen, Lines(c.seen)) << Joined(seen);
      // Cuts at the first ": " only, because a description may contain more of them. "SQL
      // DECRYPTION_ERROR: decryption error" gives "decryption error". A status line such as "SQL
      // end FailedPrecondition: ..." lacks "_ERROR: " and leaves `sent` empty, so that case must
      // spell out its record error in the table.
      for (const auto& l : seen)
        if (l.find("_ERROR: ") != std::string::npos) sent = l.substr(l.find(": ") + 2);
    }
    // Three forms meet here: "=" takes the description just seen, an empty string stands for a
    // successful record, and other text is used as written, perhaps with a closing "*".
    const std::string want = c.recordError == "=" ? sent : c.recordError;
    // Must be an ASSERT, since element 0 is read next.
    ASSERT_EQ(ran.queryLog.size(), 1u) << Joined(ran.queryLog);
    if (want.ends_with('*')) {
      // Two cuts make the prefix: the "*" is taken off the description, then the last character
      // off the finished record, because that one follows the description. For "failed to receive
      // confirmation: *" the rest is the whole record up to and including "confirmation: ", after
      // which the logged line may continue freely.
      const std::string prefix = Record(c.service, c.sql, want.substr(0, want.size() - 1));
      EXPECT_THAT(ran.queryLog[0], ::testing::StartsWith(prefix.substr(0, prefix.size() - 1))) << c.name;
    } else {
      EXPECT_EQ(ran.queryLog[0], Record(c.service, c.sql, want));
    }
    // Running SQL only reads the store, whatever the outcome, so the file must come back byte for
    // byte.
    EXPECT_EQ(ran.services, ServicesFile(Stored()));
  }
}

// The payload has a service and a session but no "sql", so it is refused with 400 before the query
// stage. That is why neither a record nor a message under this session may exist.
TEST_F(Actions, SqlPayloadThatDoesNotDecodeIsRefusedWithoutARecord) {
  Ran ran = Serve("sql", {{"service", "pg"}, {"sessionID", "10.0.0.7_nosql_x"}}, "rid-nosql", {});
  EXPECT_EQ(ran.result.out, Refused(400, "failed to parse Base64 body, action: \"SQL\": " + Required("SQLPayload", "SQL")));
  EXPECT_TRUE(ran.queryLog.empty()) << Joined(ran.queryLog);
  EXPECT_TRUE(Seen(Receiver(), "10.0.0.7_nosql_x").empty());
}

// The receiver drops the stream while chunks flow: the driver stops feeding
// the pipe (else the process would wait on it for ever), the process ends
// promptly and the record carries the stream's error.
TEST_F(Actions, SqlStreamDroppedMidwayEndsTheProcessPromptly) {
  REQUIRE_DATABASES();
  auto dropping = StartReceiver({"--drop-after", "3"});
  ASSERT_TRUE(dropping);
  // 200000 rows of more than 100 bytes each come to over 20 MB, while chunks are set to 1 KB
  // below. The receiver's limit of three messages is therefore reached with nearly all rows still
  // unsent, which is the state under test.
  const std::string sql = "SELECT g, repeat('x', 100) AS pad FROM generate_series(1, 200000) g";
  RunSpec run;
  run.receiver = dropping->Address();
  run.chunkKB = 1;
  Ran ran = Serve("sql", {{"service", "pg"}, {"sql", sql}, {"sessionID", "10.0.0.7_drop_x"}}, "rid-drop", run);
  // The answer is still the accepting one: the broken stream shows only in its end status and in
  // the query log.
  EXPECT_EQ(ran.result.out, Taken("SQL", "rid-drop")) << ran.result.err;
  // A generous bound that tells a process that ends from one stuck on a full pipe.
  EXPECT_LT(ran.took, 15s);
  const auto seen = Seen(*dropping, "10.0.0.7_drop_x");
  // Guards the element accesses below: the column line, at least one row and the end line must be
  // there.
  ASSERT_GE(seen.size(), 3u) << Joined(seen);
  EXPECT_EQ(seen.front(), "SQL columns: g/INT4 pad/TEXT");
  EXPECT_EQ(seen[1], "SQL row: 1 | " + std::string(100, 'x'));
  EXPECT_EQ(seen.back(), "SQL end Aborted: stream dropped after 3 messages");
  ASSERT_EQ(ran.queryLog.size(), 1u);
  // The record is known only up to the stream's own error text, so its last character is cut off
  // as in SqlStreamsRowsOrOneErrorAndAlwaysLeavesARecord and the rest compared as a prefix.
  EXPECT_THAT(ran.queryLog[0], ::testing::StartsWith(Record("pg", sql, "failed to send chunk: ").substr(
                                   0, Record("pg", sql, "failed to send chunk: ").size() - 1)));
}


// The actions that answer with one outcome message (or a service map, or log
// records): what the reporting service receives, the agent's answer and the
// services file afterwards.
TEST_F(Actions, OneOutcomePerRequest) {
  REQUIRE_DATABASES();
  // Only these three calls are made to fail; update and remove are not tested against this
  // receiver.
  auto failing = StartReceiver({"--fail", "TestConnection", "--fail", "ReadServices", "--fail", "AddService"});
  ASSERT_TRUE(failing);
  const Sealed pg = StoredEntry("pg"), my = StoredEntry("my"), badkey = StoredEntry("badkey"),
               nopass = StoredEntry("nopass"), wrongpw = StoredEntry("wrongpw");
  // Same server type as "pg" but another port, so replacing "pg" with it gives an entry that
  // differs from the stored one.
  const Sealed fresh = SealFor(Settings("postgres", "TW_PG_PLAIN_PORT", Env("TW_DB_PASSWORD")));
  const std::string all = ServicesFile(Stored());
  const std::string pgOnly = ServicesFile({{"pg", pg}});
  const std::string twoGood = ServicesFile({{"my", my}, {"pg", pg}});
  const std::string notJSON = "this is not JSON";
  const std::string noPassword = Required("Config", "Password");
  // The expected file after a removal: the stored list in its old order, minus one name.
  auto without = [&](const std::string& name) {
    std::vector<std::pair<std::string, Sealed>> v;
    for (const auto& e : Stored())
      if (e.first != name) v.push_back(e);
    return ServicesFile(v);
  };
  // The expected file after an add or an update. The entry goes before the first stored name that
  // is not smaller, and an old entry of the same name is skipped. "new" lands between "my" and
  // "nopass"; "pg" takes the place of the old "pg", between "nopass" and "wrongpw".
  auto with = [&](const std::string& name, const Sealed& s) {
    std::vector<std::pair<std::string, Sealed>> v;
    bool placed = false;
    for (const auto& e : Stored()) {
      if (!placed && e.first >= name) {
        v.push_back({name, s});
        placed = true;
      }
      if (e.first != name) v.push_back(e);
    }
    // Reached only when the name sorts after all stored ones.
    if (!placed) v.push_back({name, s});
    return ServicesFile(v);
  };
  // With count 3, 200.log yields r5 and r4; two records do not exceed three, so 100.log follows
  // with a new count of three and yields r3, r2 and r1. With count 0 a default applies, which is 2
  // here: r5 and r4, then r3 and r2, and r1 stays out.
  const std::map<std::string, std::string> logs = {
      {"100.log", "r1\nr2\nr3\n"},
      {"200.log", "r4\nr5\n"},
  };

  struct Case {
    std::string name, action;
    json payload;  // without the session id
    std::vector<std::string> seen;
    // As empty means the default store, a store without services has to be written as "{}".
    std::string servicesBefore = "";  // "": every stored service
    std::string servicesAfter = "";   // "": unchanged
    // When set, the request is turned down before it reaches the reporting service, so `seen`
    // stays empty in those cases.
    std::string refused = "";         // the 400 answer's text
    std::string receiver = "";        // "" or "failing"
    std::map<std::string, std::string> logFiles = {};
  };
  // These helpers rely on nlohmann::json reading a braced list of pairs that begin with a string
  // as an object.
  auto tnc = [](const Sealed& s) { return json{{"config", s.cfg}, {"key", s.key}}; };
  auto svc = [](const std::string& n) { return json{{"service", n}}; };
  auto svcWith = [](const std::string& n, const Sealed& s) { return json{{"service", n}, {"config", s.cfg}, {"key", s.key}}; };
  const std::vector<std::string> ok = {"TestConnection OK: ", "TestConnection end OK"};
  // Expected texts made with Trace() contain the session id, so they repeat the case's own name.
  // Renaming such a case means changing it in both places.
  const std::string S = "10.0.0.9_";  // session ids: S + case name
  // The "not-confirmed" cases fix what happens when the reporting service fails after receiving
  // the outcome: the agent's answer stays the accepting one, and "add-not-confirmed" keeps the new
  // entry in the file, so a change is not rolled back. Error cases leave `servicesAfter` empty and
  // thereby demand an untouched file, even for the damaged store that is not JSON.
  const std::vector<Case> cases = {
      // Testing new settings never touches the store.
      {"new-pg", "test_new_connection", tnc(pg), ok},
      {"new-my", "test_new_connection", tnc(my), ok},
      {"new-foreign-key", "test_new_connection", tnc(badkey), {"TestConnection DECRYPTION_ERROR: decryption error", "TestConnection end OK"}},
      {"new-no-password", "test_new_connection", tnc(nopass), {"TestConnection CONFIGURATION_ERROR: " + noPassword, "TestConnection end OK"}},
      {"new-wrong-password", "test_new_connection", tnc(wrongpw), {"TestConnection DB_CONNECTION_ERROR: *", "TestConnection end OK"}},
      {"new-no-key", "test_new_connection", {{"config", pg.cfg}}, {}, "", "",
       "failed to parse Base64 body, action: \"TEST_NEW_CONNECTION\": " + Required("TestNewConnPayload", "Key")},
      {"new-not-confirmed", "test_new_connection", tnc(pg), {"TestConnection OK: ", "TestConnection end Internal: TestConnection set to fail"},
       "", "", "", "failing"},
      {"existing-pg", "test_existing_connection", svc("pg"), ok},
      {"existing-my", "test_existing_connection", svc("my"), ok},
      {"existing-unknown", "test_existing_connection", svc("nosuch"),
       {"TestConnection CONFIGURATION_ERROR: " + Trace("TEST_EXISTING_CONNECTION", S + "existing-unknown") +
            ", failed to read configuration, service: \"nosuch\": config doesn't exist",
        "TestConnection end OK"}},
      {"existing-foreign-key", "test_existing_connection", svc("badkey"), {"TestConnection DECRYPTION_ERROR: decryption error", "TestConnection end OK"}},
      {"existing-no-password", "test_existing_connection", svc("nopass"), {"TestConnection CONFIGURATION_ERROR: " + noPassword, "TestConnection end OK"}},
      {"existing-wrong-password", "test_existing_connection", svc("wrongpw"), {"TestConnection DB_CONNECTION_ERROR: *", "TestConnection end OK"}},
      // Stored exactly as received, sorted by name; nothing is decrypted.
      {"add", "add_service", svcWith("new", fresh), {"AddService OK: ", "AddService end OK"}, "", with("new", fresh)},
      {"add-undecryptable", "add_service", svcWith("junk", Sealed{"not*base64", "junk"}), {"AddService OK: ", "AddService end OK"}, "",
       with("junk", Sealed{"not*base64", "junk"})},
      {"add-existing", "add_service", svcWith("pg", fresh), {"AddService CONFIGURATION_ERROR: config already exists", "AddService end OK"}},
      {"add-damaged-store", "add_service", svcWith("new", fresh), {"AddService INTERNAL_ERROR: *", "AddService end OK"}, notJSON},
      {"add-no-config", "add_service", {{"service", "new"}, {"key", "k"}}, {}, "", "",
       "failed to parse Base64 body, action: \"ADD_SERVICE\": " + Required("AddServicePayload", "Config")},
      {"add-not-confirmed", "add_service", svcWith("new", fresh), {"AddService OK: ", "AddService end Internal: AddService set to fail"},
       "", with("new", fresh), "", "failing"},
      {"update", "update_service", svcWith("pg", fresh), {"UpdateService OK: ", "UpdateService end OK"}, "", with("pg", fresh)},
      {"update-unknown", "update_service", svcWith("nosuch", fresh),
       {"UpdateService INTERNAL_ERROR: " + Trace("UPDATE_SERVICE", S + "update-unknown") +
            ", failed to update service: config doesn't exist",
        "UpdateService end OK"}},
      {"remove", "remove_service", svc("pg"), {"RemoveService OK: ", "RemoveService end OK"}, "", without("pg")},
      {"remove-last", "remove_service", svc("pg"), {"RemoveService OK: ", "RemoveService end OK"}, pgOnly, "{}"},
      {"remove-unknown", "remove_service", svc("nosuch"),
       {"RemoveService INTERNAL_ERROR: " + Trace("REMOVE_SERVICE", S + "remove-unknown") +
            ", failed to remove service, service doesn't exist",
        "RemoveService end OK"}},
      {"remove-no-service", "remove_service", json::object(), {}, "", "",
       "failed to parse Base64 body, action: \"REMOVE_SERVICE\": " + Required("RemoveServicePayload", "Service")},
      // All or nothing: one service that does not decrypt withholds the others.
      {"read", "read_services", json::object(),
       {"ReadServices services: " + json{{"my", Settings("mysql", "TW_MY_TLS_PORT", Env("TW_DB_PASSWORD"))},
                                         {"pg", Settings("postgres", "TW_PG_TLS_PORT", Env("TW_DB_PASSWORD"))}}.dump(),
        "ReadServices end OK"},
       twoGood},
      {"read-empty", "read_services", json::object(), {"ReadServices services: {}", "ReadServices end OK"}, "{}"},
      {"read-foreign-key", "read_services", json::object(), {"ReadServices DECRYPTION_ERROR: decryption error", "ReadServices end OK"}},
      {"read-broken-cfg", "read_services", json::object(),
       {"ReadServices CONFIGURATION_ERROR: illegal base64 data at input byte 3", "ReadServices end OK"},
       ServicesFile({{"pg", pg}, {"x", Sealed{"not*base64", pg.key}}})},
      {"read-damaged-store", "read_services", json::object(),
       {"ReadServices INTERNAL_ERROR: " + Trace("READ_SERVICES", S + "read-damaged-store") + " failed to read services: *",
        "ReadServices end OK"},
       notJSON},
      {"read-not-confirmed", "read_services", json::object(), {"ReadServices services: {}", "ReadServices end Internal: ReadServices set to fail"},
       "{}", "", "", "failing"},
      // Newest first; the count starts afresh in every older file, and a file
      // that holds no more than the count leads on to the next older one.
      {"log", "read_log", {{"count", 3}},
       {"ReadLog log: r5", "ReadLog log: r4", "ReadLog log: r3", "ReadLog log: r2", "ReadLog log: r1", "ReadLog halfclose", "ReadLog end OK"},
       "", "", "", "", logs},
      {"log-default-count", "read_log", {{"count", 0}},
       {"ReadLog log: r5", "ReadLog log: r4", "ReadLog log: r3", "ReadLog log: r2", "ReadLog halfclose", "ReadLog end OK"},
       "", "", "", "", logs},
      {"log-none", "read_log", {{"count", 5}}, {"ReadLog log: no log files found", "ReadLog halfclose", "ReadLog end OK"}},
      {"log-unreadable", "read_log", {{"count", 5}},
       // "abc" was still in the unsent chunk when the error cancelled the pipe.
       {"ReadLog INTERNAL_ERROR: " + Trace("READ_LOG", S + "log-unreadable") + ", failed to read logs, seek querylog/5.log: *",
        "ReadLog halfclose", "ReadLog end OK"},
       "", "", "", "", {{"5.log", "\nabc\n"}}},
      {"log-negative-count", "read_log", {{"count", -1}}, {}, "", "",
       "failed to parse Base64 body, action: \"READ_LOG\": " + Required("ReadLogPayload", "Count", "min")},
  };

  std::vector<std::future<Ran>> runs;
  for (const auto& c : cases) {
    RunSpec run;
    run.services = c.servicesBefore;
    run.logFiles = c.logFiles;
    if (c.receiver == "failing") run.receiver = failing->Address();
    // A copy, since the table is const; the session id is added here so that it always follows the
    // case name.
    json payload = c.payload;
    payload["sessionID"] = S + c.name;
    runs.push_back(std::async(std::launch::async, [=] { return Serve(c.action, payload, "rid-" + c.name, run); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Ran ran = runs[i].get();
    std::string action = c.action;
    // Answers name the action in upper case: "add_service" becomes "ADD_SERVICE". The cast to
    // unsigned char is needed because toupper is undefined for negative values other than EOF.
    for (auto& ch : action) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(ran.result.out, c.refused.empty() ? Taken(action, "rid-" + c.name) : Refused(400, c.refused))
        << ran.result.err;
    const auto seen = Seen(c.receiver == "failing" ? *failing : Receiver(), S + c.name);
    EXPECT_THAT(seen, Lines(c.seen)) << Joined(seen);
    // An empty `servicesAfter` falls back on the file the run began with, which may itself be the
    // default.
    const std::string before = c.servicesBefore.empty() ? all : c.servicesBefore;
    EXPECT_EQ(ran.services, c.servicesAfter.empty() ? before : c.servicesAfter);
    std::size_t lines = 0;
    // None of these actions adds a record, so the log must still have as many lines as were put
    // there: 3 + 2 = 5 for `logs`, and 2 for "\nabc\n", whose empty first line counts. Cases
    // without log files expect none.
    for (const auto& [name, content] : c.logFiles) lines += static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
    EXPECT_EQ(ran.queryLog.size(), lines) << "the query log is only read";
  }
}


// A stored service's connection depends on its settings alone: the client
// libraries' environment variables and per-user files change nothing.
TEST_F(Actions, HostileEnvironmentChangesNothing) {
  REQUIRE_DATABASES();
  TempDir home;
  // A CA that did not sign the servers' certificates: verification against it would fail and so
  // give away that the file was read.
  auto unrelated = MakeCA("unrelated CA");
  ASSERT_TRUE(unrelated.has_value());
  std::filesystem::create_directory(home.path() + "/.postgresql");
  // Present, it would silently turn "require" into certificate verification.
  home.Write(".postgresql/root.crt", unrelated->certPEM);
  // The wildcards match every connection. libpq ignores a password file that group or others can
  // access, so without the chmod to 0600 below this one would be passed over and the test would
  // prove nothing.
  home.Write(".pgpass", "*:*:*:*:not the password\n");
  // PGSERVICE in the list below names this section. Its host lies in a range reserved for
  // documentation, so a client that followed it could not reach the test database.
  home.Write(".pg_service.conf", "[elsewhere]\nhost=192.0.2.1\nport=1\nuser=nobody\n");
  home.Write(".my.cnf", "[client]\nhost=192.0.2.1\nport=1\nuser=nobody\npassword=not the password\n");
  ::chmod((home.path() + "/.pgpass").c_str(), 0600);
  // libpq uses such variables as defaults for parameters the caller leaves unset, so a setting
  // that the plugin fails to pass explicitly would be filled in from here and break the
  // connection.
  const std::vector<std::string> hostile = {
      "HOME=" + home.path(), "PGHOST=192.0.2.1",   "PGPORT=1",          "PGUSER=nobody",
      "PGPASSWORD=wrong",    "PGDATABASE=nowhere", "PGSSLMODE=verify-full", "PGSERVICE=elsewhere",
      "PGCONNECT_TIMEOUT=1", "MYSQL_PWD=wrong",    "MYSQL_HOST=192.0.2.1", "MYSQL_TCP_PORT=1",
  };
  struct Case {
    std::string service;
    bool hostile;
    std::string type;
  };
  // The plain runs are the control: if one of them fails too, the environment is not to blame.
  // Both services use TLS ports, which brings the certificate file and PGSSLMODE into play. The
  // type differs by server: the same literal is INT4 on PostgreSQL and INT on the other.
  const Case cases[] = {{"pg", false, "INT4"}, {"pg", true, "INT4"}, {"my", false, "INT"}, {"my", true, "INT"}};
  std::vector<std::future<Ran>> runs;
  for (const auto& c : cases) {
    RunSpec run;
    if (c.hostile) run.env = hostile;
    const std::string name = c.service + (c.hostile ? "-hostile" : "-plain");
    runs.push_back(std::async(std::launch::async, [=] {
      return Serve("sql", {{"service", c.service}, {"sql", "SELECT 7 AS a"}, {"sessionID", "10.0.0.8_" + name + "_x"}},
                   "rid-" + name, run);
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Must be formed exactly as in the starting loop, because the session and request ids are
    // looked up by it.
    const std::string name = c.service + (c.hostile ? "-hostile" : "-plain");
    SCOPED_TRACE(name);
    const Ran ran = runs[i].get();
    EXPECT_EQ(ran.result.out, Taken("SQL", "rid-" + name)) << ran.result.err;
    const auto seen = Seen(Receiver(), "10.0.0.8_" + name + "_x");
    EXPECT_THAT(seen, Lines(std::vector<std::string>{"SQL columns: a/" + c.type, "SQL row: 7", "SQL halfclose", "SQL end OK"}))
        << Joined(seen);
    // The empty last argument stands for success, so each run must leave one successful record and
    // nothing else.
    EXPECT_THAT(ran.queryLog, ::testing::ElementsAre(Record(c.service, "SELECT 7 AS a", "")));
  }
}

}  // namespace

// The client against devkit-receiver on loopback, with certificates made for
// the run: what arrives and in which order, the call metadata, every failure
// text, and the TLS checks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reporting/connection.h"
#include "reporting/client.h"
#include "tests/support/certs.h"
#include "tests/support/receiver_process.h"
#include "tests/support/recording_logger.h"
#include "tests/support/temp_dir.h"

namespace reporting {
namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;
using testkit::ReceiverProcess;

// gRPC's own fallback, a poll of every channel every 5 seconds, would hide a
// stream that nobody polls: these tests run without it.
[[maybe_unused]] const bool kNoBackupPolling = [] {
  ::setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "0", 1);
  // The value is unused; it lets the lambda run as a static initialiser, so the variable is set
  // before a test opens its first channel.
  return true;
}();

// Certificates shared by all tests of the run.
struct PKI {
  std::string dir;
  testkit::KeyPair ca;
  std::string serverCert, serverKey;  // signed by ca for localhost and 127.0.0.1
  std::string otherCert, otherKey;    // self-signed for another name
  std::string cnOnlyCert, cnOnlyKey;  // signed by ca, "localhost" in the common name alone
};

// In a directory, with the receivers' files, removed when the run ends.
const PKI& Certs() {
  static const testkit::TempDir dir;
  static const PKI pki = [] {
    PKI p;
    p.dir = dir.path();
    auto ca = testkit::MakeCA("test CA");
    auto server = testkit::MakeServer(*ca, {"localhost", {"localhost"}, {"127.0.0.1"}});
    auto other = testkit::MakeSelfSigned({"other.example", {"other.example"}, {}});
    auto cnOnly = testkit::MakeServer(*ca, {"localhost", {}, {}});
    if (!ca || !server || !other || !cnOnly) std::abort();
    p.ca = *ca;
    p.serverCert = p.dir + "/server.pem";
    p.serverKey = p.dir + "/server.key";
    p.otherCert = p.dir + "/other.pem";
    p.otherKey = p.dir + "/other.key";
    p.cnOnlyCert = p.dir + "/cn-only.pem";
    p.cnOnlyKey = p.dir + "/cn-only.key";
    if (testkit::WriteFile(p.serverCert, server->certPEM) || testkit::WriteFile(p.serverKey, server->keyPEM) ||
        testkit::WriteFile(p.otherCert, other->certPEM) || testkit::WriteFile(p.otherKey, other->keyPEM) ||
        testkit::WriteFile(p.cnOnlyCert, cnOnly->certPEM) || testkit::WriteFile(p.cnOnlyKey, cnOnly->keyPEM)) {
      std::abort();
    }
    return p;
  }();
  return pki;
}

// TW_BIN names the directory of the binary; without it the path is relative to the working
// directory of the test run.
std::string ReceiverBinary() {
  const char* bin = std::getenv("TW_BIN");
  return std::string(bin ? bin : "build/bin") + "/devkit-receiver";
}

// Returns null after recording a failure, because ASSERT macros cannot be used in a function that
// returns a value. Callers must check the pointer before using it.
std::unique_ptr<ReceiverProcess> StartReceiver(std::vector<std::string> args = {}, bool selfSigned = false) {
  const PKI& p = Certs();
  auto r = ReceiverProcess::Start(ReceiverBinary(), p.dir, selfSigned ? p.otherCert : p.serverCert,
                                  selfSigned ? p.otherKey : p.serverKey, args);
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? std::move(*r) : nullptr;
}

// Verification stays on here: the second field is the skip flag, and the third makes the test CA
// the trusted root.
TLS TrustTestCA(std::string name = "localhost") { return TLS{std::move(name), false, Certs().ca.certPEM}; }

// Null on failure, like StartReceiver. The connection object ends with this function, while the
// client keeps its own share of the channel and goes on working.
std::unique_ptr<Client> MustOpen(const ReceiverProcess& r, logging::Logger& log, TLS tls = TrustTestCA()) {
  GrpcConnection c(r.Address(), std::move(tls), log);
  auto client = c.Open();
  if (!client) ADD_FAILURE() << "Open: " << client.error().message();
  return client ? std::move(*client) : nullptr;
}

// A record without a "kind" yields an empty string instead of throwing, so it shows up as a
// mismatch in the comparison.
std::vector<std::string> Kinds(const std::vector<json>& recs) {
  std::vector<std::string> k;
  for (const auto& r : recs) k.push_back(r.value("kind", ""));
  return k;
}

// Two columns, matching the two values per row that Rows makes; tests rely on this when they check
// that a chunk's value count is even.
tarnwell::Data::Metadata TwoColumns() {
  tarnwell::Data::Metadata md;
  auto* a = md.add_meta();
  a->set_name("id");
  a->set_dbtype("INT4");
  auto* b = md.add_meta();
  b->set_name("name");
  b->set_dbtype("TEXT");
  return md;
}

tarnwell::Error Outcome(tarnwell::Errors code, std::string text) {
  tarnwell::Error e;
  e.set_err(code);
  e.set_description(std::move(text));
  return e;
}

// All values of all "chunk"/"records" messages, in arrival order.
std::vector<std::string> Values(const std::vector<json>& recs, const char* kind, const char* field) {
  std::vector<std::string> out;
  for (const auto& r : recs) {
    if (r.value("kind", "") != kind) continue;
    // get<std::string> throws on a value that is not a string, so this helper suits text values
    // and not the base64 objects used for binary ones.
    for (const auto& v : r[field]) out.push_back(v.get<std::string>());
  }
  return out;
}

// Rows of about 250 payload bytes: several rows per 1 KB chunk.
std::vector<std::vector<std::string>> Rows(int n) {
  std::vector<std::vector<std::string>> rows;
  // The number identifies the row and the letter repeats every 26 rows: row 9 is "9" and 245 times
  // 'j', row 27 is "27" and 245 times 'b'.
  for (int i = 0; i < n; ++i) rows.push_back({std::to_string(i), std::string(245, static_cast<char>('a' + i % 26))});
  return rows;
}

void Feed(pipeline::Pipe& pipe, const std::vector<std::vector<std::string>>& rows) {
  for (const auto& r : rows) {
    // The views point into r, which outlives the Put call.
    std::vector<std::string_view> item(r.begin(), r.end());
    // A failed ASSERT leaves Feed alone; the calling test carries on with its next statement.
    ASSERT_TRUE(pipe.Put(item));
  }
}

// A receiver (started with `args`) and a client connected to it.
class ClientTest : public testing::Test {
 protected:
  // May be called again within one test: the new receiver replaces the old one before the new
  // client is opened, and its records start empty. The log is not reset.
  void Connect(std::vector<std::string> args = {}) {
    receiver = StartReceiver(std::move(args));
    ASSERT_TRUE(receiver);
    client = MustOpen(*receiver, log);
    ASSERT_TRUE(client);
  }

  std::unique_ptr<ReceiverProcess> receiver;
  testkit::Recorder log;
  std::unique_ptr<Client> client;
};

// The stream of either kind, its metadata sent first where it has one.
std::unique_ptr<ResultStream> OpenStream(Client& client, bool sql, pipeline::Pipe pipe) {
  // ReadLog has no metadata message, so its stream is ready for the pipe's items at once.
  if (!sql) return client.ReadLog(SessionCtx("a_tx"), std::move(pipe));
  auto s = client.SQL(SessionCtx("a_tx"), std::move(pipe), "tx");
  EXPECT_TRUE(s->SendMetadata(TwoColumns()));
  return s;
}

// The plain successful course of an SQL stream, checked in the receiver's records, in its readable
// output and in the client's debug log.
TEST_F(ClientTest, SQLStreamSendsMetadataThenChunksInOrderThenHalfCloses) {
  Connect();
  pipeline::Pipe pipe(1);
  auto s = client->SQL(SessionCtx("10.0.0.7_tx42_rest"), pipe, "tx42");
  ASSERT_TRUE(s->SendMetadata(TwoColumns()));
  const auto rows = Rows(10);
  Feed(pipe, rows);
  EXPECT_FALSE(s->Finish());

  const auto recs = receiver->Records();
  // The least possible: metadata, one chunk, the half-close and the end.
  ASSERT_GE(recs.size(), 4u);
  const auto kinds = Kinds(recs);
  EXPECT_EQ(kinds.front(), "metadata");
  EXPECT_EQ(recs.front()["meta"], json::parse(R"([{"name":"id","dbtype":"INT4"},{"name":"name","dbtype":"TEXT"}])"));
  EXPECT_THAT(std::vector(kinds.end() - 2, kinds.end()), testing::ElementsAre("halfclose", "end"));
  EXPECT_EQ(recs.back()["status"], "OK");
  std::vector<std::string> want;
  // Flattened to one list of 20 values, so the comparison does not depend on where the chunks were
  // cut.
  for (const auto& row : rows) want.insert(want.end(), row.begin(), row.end());
  EXPECT_EQ(Values(recs, "chunk", "data"), want);
  for (const auto& rec : recs) {
    if (rec["kind"] == "chunk") {
      EXPECT_EQ(rec["data"].size() % 2, 0u) << "a chunk holds whole rows";
    }
    // The receiver notes the call metadata on each record, so the whole id and its part before the
    // first "_" must show up throughout.
    EXPECT_EQ(rec["sessionid"], "10.0.0.7_tx42_rest");
    EXPECT_EQ(rec["x-request-forwarded-ip"], "10.0.0.7");
  }
  // A normal end leaves the pipe uncancelled; a stop request would mean that something had failed.
  EXPECT_FALSE(pipe.Done().stop_requested());
  // The readable form regroups the chunks into rows.
  EXPECT_THAT(receiver->Output(),
              HasSubstr("[SQL] columns: id | name\n[SQL] types:   INT4 | TEXT\n[SQL] row:     0 | aaa"));
  EXPECT_THAT(receiver->Output(), HasSubstr("[SQL] row:     9 | jjj"));

  // The elapsed times vary from run to run, so the two debug lines are matched by their
  // beginnings.
  bool metadataLine = false, chunkLine = false;
  for (const auto& l : log.Lines()) {
    if (l.level != logging::Level::Debug || l.transaction != "tx42") continue;
    metadataLine = metadataLine || l.message.starts_with("Metadata took ");
    // four rows of 2 + 4 + ... : 8 values, the first one byte long
    chunkLine = chunkLine || l.message.starts_with("chunk size 8 and took ");
  }
  EXPECT_TRUE(metadataLine) << log.Text();
  EXPECT_TRUE(chunkLine) << log.Text();
}

TEST_F(ClientTest, AnErrorReportCancelsThePipeAndIsSentBeforeTheHalfClose) {
  Connect();
  pipeline::Pipe pipe(1);
  auto s = client->SQL(SessionCtx("h_t"), pipe, "t");
  ASSERT_TRUE(s->SendMetadata(TwoColumns()));
  s->SendError(Outcome(tarnwell::DB_EXEC_QUERY_ERROR, "read failed"));
  // The report cancels the pipe at once, before Finish, so a producer blocked in Put would be
  // released here.
  EXPECT_TRUE(pipe.Done().stop_requested());
  EXPECT_FALSE(pipe.Put({"late"}));
  // Finish speaks for the stream itself: the report was delivered and confirmed, so there is no
  // error although the query failed.
  EXPECT_FALSE(s->Finish());

  const auto recs = receiver->Records();
  EXPECT_THAT(Kinds(recs), testing::ElementsAre("metadata", "error", "halfclose", "end"));
  EXPECT_EQ(recs[1]["err"], "DB_EXEC_QUERY_ERROR");
  EXPECT_EQ(recs[1]["description"], "read failed");
}

// Chunks from a producer thread and an error report from another at once:
// each goes out whole, the producer stops once the report has cancelled the
// pipe, the report is the last message before the half-close, and the
// chunks sent before it hold the first rows in order.
TEST_F(ClientTest, ChunksAndAnErrorOfferedTogether) {
  Connect();
  pipeline::Pipe pipe(1);
  auto s = client->SQL(SessionCtx("a_tx"), pipe, "tx");
  ASSERT_TRUE(s->SendMetadata(TwoColumns()));
  // Bounds the loop in case the pipe is never cancelled; a count below it shows that Put returned
  // false.
  constexpr int kCap = 1'000'000;
  // Feeds rows until the pipe says stop, as the driver does.
  auto producer = std::async(std::launch::async, [&pipe] {
    int fed = 0;
    while (fed < kCap) {
      const std::string id = std::to_string(fed), name(245, static_cast<char>('a' + fed % 26));
      if (!pipe.Put({id, name})) break;
      ++fed;
    }
    return fed;
  });
  // Waits until a chunk has arrived, so that the error report meets a producer that is already
  // running.
  ASSERT_TRUE(receiver->WaitFor([](const auto& recs) { return !Values(recs, "chunk", "data").empty(); }));
  s->SendError(Outcome(tarnwell::DB_EXEC_QUERY_ERROR, "read failed"));
  // A bounded wait, so a producer that is still stuck fails the test at this point instead of
  // blocking in get().
  ASSERT_EQ(producer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_LT(producer.get(), kCap);
  EXPECT_TRUE(pipe.Done().stop_requested());
  EXPECT_FALSE(s->Finish());

  const auto recs = receiver->Records();
  const auto kinds = Kinds(recs);
  // Metadata, at least one chunk, the error, the half-close and the end.
  ASSERT_GE(kinds.size(), 5u);
  EXPECT_EQ(kinds.front(), "metadata");
  EXPECT_THAT(std::vector(kinds.end() - 3, kinds.end()), testing::ElementsAre("error", "halfclose", "end"));
  // Between the metadata and the last three records there must be nothing but chunks.
  for (auto k = kinds.begin() + 1; k != kinds.end() - 3; ++k) EXPECT_EQ(*k, "chunk");
  const auto values = Values(recs, "chunk", "data");
  ASSERT_EQ(values.size() % 2, 0u);
  // Values come in pairs, so index i belongs to row i / 2: values 6 and 7 are "3" and 245 times
  // 'd'. A lost, repeated or split row breaks the count or the sequence.
  for (std::size_t i = 0; i < values.size(); i += 2) {
    ASSERT_EQ(values[i], std::to_string(i / 2));
    ASSERT_EQ(values[i + 1], std::string(245, static_cast<char>('a' + (i / 2) % 26)));
  }
}

// Cancelling the pipe releases the producer only: the stream still ends
// with a confirmation of what was sent.
TEST_F(ClientTest, CancellingThePipeStillEndsTheStream) {
  for (const bool sql : {true, false}) {
    SCOPED_TRACE(sql ? "SQL" : "ReadLog");
    Connect();
    pipeline::Pipe pipe(1);
    auto s = OpenStream(*client, sql, pipe);
    const std::string full(1024, 'x');
    ASSERT_TRUE(pipe.Put({full}));  // fills a chunk: returns once it was sent
    pipe.Cancel();
    // The refused item must not reach the receiver either: a single chunk is expected below.
    EXPECT_FALSE(pipe.Put({"late"}));
    EXPECT_FALSE(s->Finish());
    std::vector<std::string> want = {sql ? "chunk" : "records", "halfclose", "end"};
    // OpenStream sends metadata for SQL alone, so just that case has one more record in front.
    if (sql) want.insert(want.begin(), "metadata");
    EXPECT_EQ(Kinds(receiver->Records()), want);
  }
}

TEST_F(ClientTest, ReadLogStreamSendsRecordsThenAnErrorThenHalfCloses) {
  for (const bool withError : {false, true}) {
    SCOPED_TRACE(withError ? "with error" : "without error");
    Connect();
    pipeline::Pipe pipe(1);
    auto s = client->ReadLog(SessionCtx("1.2.3.4_x"), pipe);
    // 256-byte records fill a 1 KB chunk exactly, so each chunk leaves at once.
    std::vector<std::string> records;
    // Eight records of 256 bytes make two full chunks, 4 x 256 = 1024 each. Nothing is left
    // waiting in the pipe when the error cancels it, so all eight are expected in both cases.
    for (int i = 0; i < 8; ++i) records.push_back(std::string(256, static_cast<char>('0' + i)));
    for (const auto& rec : records) ASSERT_TRUE(pipe.Put({rec}));
    if (withError) s->SendError(Outcome(tarnwell::INTERNAL_ERROR, "cannot read"));
    EXPECT_FALSE(s->Finish());

    const auto recs = receiver->Records();
    EXPECT_EQ(Values(recs, "records", "logs"), records);
    std::vector<std::string> tail = {"halfclose", "end"};
    if (withError) tail.insert(tail.begin(), "error");
    const auto kinds = Kinds(recs);
    ASSERT_GE(kinds.size(), tail.size());
    // Compares the end of the list alone; how many "records" messages came before is left open.
    EXPECT_EQ(std::vector(kinds.end() - static_cast<long>(tail.size()), kinds.end()), tail);
    // The pipe is cancelled by the error report and not by an ordinary Finish.
    EXPECT_EQ(pipe.Done().stop_requested(), withError);
    EXPECT_EQ(recs.front()["x-request-forwarded-ip"], "1.2.3.4");
  }
}

TEST_F(ClientTest, EachOutcomeArrivesAsItsMethod) {
  Connect();
  struct Case {
    const char* method;
    OutcomeMethod op;
    tarnwell::Error outcome;
  } cases[] = {
      {"TestConnection", OutcomeMethod::kTestConnection, Outcome(tarnwell::DB_CONNECTION_ERROR, "refused")},
      {"AddService", OutcomeMethod::kAddService, Outcome(tarnwell::OK, "")},
      {"UpdateService", OutcomeMethod::kUpdateService, Outcome(tarnwell::CONFIGURATION_ERROR, "bad")},
      {"RemoveService", OutcomeMethod::kRemoveService, Outcome(tarnwell::DECRYPTION_ERROR, "decryption error")},
  };
  // Each call returns after its confirmation, so the receiver's records follow the order of the
  // cases.
  for (const auto& c : cases) EXPECT_FALSE(client->Report(SessionCtx("9.9.9.9"), c.op, c.outcome)) << c.method;
  const auto recs = receiver->Records();
  // Four calls with two records each: the message and the end of the call.
  ASSERT_EQ(recs.size(), 8u);
  for (std::size_t i = 0; i < 4; ++i) {
    // Call i has its message at 2 * i and its end at 2 * i + 1; the last call, i = 3, uses records
    // 6 and 7.
    const auto& msg = recs[2 * i];
    EXPECT_EQ(msg["method"], cases[i].method);
    EXPECT_EQ(msg["kind"], "error");
    EXPECT_EQ(msg["err"], tarnwell::Errors_Name(cases[i].outcome.err()));
    EXPECT_EQ(msg["description"], cases[i].outcome.description());
    EXPECT_EQ(msg["sessionid"], "9.9.9.9");
    EXPECT_EQ(msg["x-request-forwarded-ip"], "9.9.9.9");
    EXPECT_EQ(recs[2 * i + 1]["status"], "OK");
  }
}

TEST_F(ClientTest, ReadServicesSendsTheMapOrTheError) {
  Connect();
  EXPECT_FALSE(client->SendServices(SessionCtx("a_b"), {{"pg", "{\"type\":\"postgres\"}"}, {"ms", "{}"}}));
  // An empty list is still a service list: it must arrive as "services" with an empty object, not
  // as an error or as nothing.
  EXPECT_FALSE(client->SendServices(SessionCtx("a_b"), {}));
  EXPECT_FALSE(client->SendServicesError(SessionCtx("a_b"), Outcome(tarnwell::INTERNAL_ERROR, "no file")));

  const auto recs = receiver->Records();
  EXPECT_THAT(Kinds(recs), testing::ElementsAre("services", "end", "services", "end", "error", "end"));
  EXPECT_EQ(recs[0]["service"], json::parse(R"({"ms":"{}","pg":"{\"type\":\"postgres\"}"})"));
  EXPECT_EQ(recs[2]["service"], json::object());
  EXPECT_EQ(recs[4]["description"], "no file");
  // The readable output must list ms before pg, although the call above names pg first.
  EXPECT_THAT(receiver->Output(), HasSubstr("service: ms = {}\n[ReadServices] service: pg = "));
}

TEST_F(ClientTest, ReceiverRecordsBinaryValuesAsBase64AndDelaysConfirmation) {
  Connect({"--confirm-delay", "300ms"});
  pipeline::Pipe pipe(1);
  auto s = client->ReadLog(SessionCtx("a"), pipe);
  // The explicit length 2 keeps the zero byte, at which a plain literal would end. The bytes ff 00
  // are not text and become "/wA=" in base64, while the empty third value stays an empty string.
  ASSERT_TRUE(pipe.Put({"text", std::string_view("\xff\x00", 2), ""}));
  // The clock starts after the Put, so the 300 ms measured below are spent in Finish, which must
  // wait for the delayed confirmation.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s->Finish());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  const auto recs = receiver->Records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0]["logs"], json::parse(R"(["text", {"base64": "/wA="}, ""])"));
}

// The streams against a receiver that is gone: the start fails, the pipe
// is cancelled, and nothing hangs.
TEST_F(ClientTest, StreamStartFailsWhenTheServiceIsGone) {
  Connect();
  receiver->Stop();
  // A call that fails shows the connection has noticed the loss.
  ASSERT_TRUE(client->Report(SessionCtx("a"), OutcomeMethod::kTestConnection, Outcome(tarnwell::OK, "")));
  {
    pipeline::Pipe pipe(1);
    auto s = client->SQL(SessionCtx("a_b"), pipe, "b");
    // The first send shows that the stream never started; it also cancels the pipe, so a producer
    // would stop before running its query to the end.
    EXPECT_FALSE(s->SendMetadata(TwoColumns()));
    EXPECT_TRUE(pipe.Done().stop_requested());
    // A report on a stream that never started must return quietly and must not replace the start
    // failure, which Finish still gives below.
    s->SendError(Outcome(tarnwell::INTERNAL_ERROR, "x"));
    EXPECT_FALSE(pipe.Put({"late"}));
    EXPECT_THAT(s->Finish().message(), StartsWith("failed to start stream: rpc error: code = Unavailable desc = "));
  }
  {
    pipeline::Pipe pipe(1);
    auto s = client->ReadLog(SessionCtx("a_b"), pipe);
    // With no metadata to send first, the failed start is seen in Finish, which leaves the pipe
    // cancelled as well.
    EXPECT_THAT(s->Finish().message(), StartsWith("failed to start stream: rpc error: code = Unavailable"));
    EXPECT_TRUE(pipe.Done().stop_requested());
  }
}

TEST_F(ClientTest, DroppedStreamFailsTheNextSendAndCancelsThePipe) {
  struct Case {
    bool sql;
    const char* want;
  } cases[] = {{true, "failed to send chunk: rpc error: code = Aborted desc = stream dropped after 2 messages"},
               {false, "failed to send log records: rpc error: code = Aborted desc = stream dropped after 2 messages"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql ? "SQL" : "ReadLog");
    Connect({"--drop-after", "2"});
    pipeline::Pipe pipe(0);  // every item is a chunk of its own
    auto s = OpenStream(*client, c.sql, pipe);
    // Feed until the stream gives up; the producer must be released.
    int fed = 0;
    while (fed < 100000 && pipe.Put({"1", "x"})) ++fed;
    // Reaching the limit would mean that Put went on accepting items after the stream was dropped.
    EXPECT_LT(fed, 100000);
    EXPECT_TRUE(pipe.Done().stop_requested());
    // Finish returns the failure of the send that broke the stream, with the receiver's status
    // text; the prefix tells the two kinds apart.
    EXPECT_EQ(s->Finish().message(), c.want);
    if (c.sql) {
      // Checked for SQL alone: GrpcClient gives the ReadLog stream no logger. The line must carry
      // the transaction passed when the stream was opened.
      const auto lines = log.Lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
        return l.level == logging::Level::Error && l.transaction == "tx" && l.message == std::string(c.want);
      })) << log.Text();
    }
  }
}

// A stream whose caller is away longer than the keepalive interval (a long
// query) keeps its connection: the answer to the client's ping is read
// although the caller polls for nothing meanwhile.
TEST_F(ClientTest, AStreamLeftAloneOutlastsTheKeepalive) {
  Connect();
  pipeline::Pipe pipe(1);
  auto s = client->SQL(SessionCtx("a_tx"), pipe, "tx");
  ASSERT_TRUE(s->SendMetadata(TwoColumns()));
  // The client pings after 10 idle seconds and waits 1 second for the answer.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  const auto rows = Rows(3);
  Feed(pipe, rows);
  EXPECT_FALSE(s->Finish());
  // Three rows of two values make six, so nothing was lost over the pause.
  EXPECT_EQ(Values(receiver->Records(), "chunk", "data").size(), 2 * rows.size());
}

TEST_F(ClientTest, RefusedConfirmation) {
  for (const bool sql : {true, false}) {
    SCOPED_TRACE(sql ? "SQL" : "ReadLog");
    Connect({"--refuse-confirm"});
    pipeline::Pipe pipe(1);
    // No metadata is sent here, so the first record is the chunk or the log records themselves.
    auto s = sql ? client->SQL(SessionCtx("a_tx"), pipe, "tx") : client->ReadLog(SessionCtx("a"), pipe);
    ASSERT_TRUE(pipe.Put({"v"}));
    // The messages and the half-close went through; the refusal comes with the final status, hence
    // a prefix of its own and not the one for a failed send.
    EXPECT_EQ(s->Finish().message(),
              "failed to receive confirmation: rpc error: code = FailedPrecondition desc = confirmation refused");
    if (sql) {
      // The match stops after "stream to " because the address that follows changes with each run.
      EXPECT_THAT(log.Text(), HasSubstr("confirmationErr rpc error: code = FailedPrecondition desc = confirmation "
                                        "refused, stream /tarnwell.Tarnwell/SQL stream to "));
    }
    EXPECT_THAT(Kinds(receiver->Records()), testing::ElementsAre(sql ? "chunk" : "records", "halfclose", "end"));
  }
}

TEST_F(ClientTest, FailedUnaryCallsReportTheirTexts) {
  // Setting ReadServices to fail covers two client calls, since the service list and the error
  // report in its place both use that method; their prefixes differ.
  Connect({"--fail", "TestConnection", "--fail", "ReadServices"});
  EXPECT_EQ(client->Report(SessionCtx("a"), OutcomeMethod::kTestConnection, Outcome(tarnwell::OK, "")).message(),
            "failed to send msg: rpc error: code = Internal desc = TestConnection set to fail");
  EXPECT_EQ(client->SendServices(SessionCtx("a"), {{"a", "b"}}).message(),
            "failed to send msg: rpc error: code = Internal desc = ReadServices set to fail");
  EXPECT_EQ(client->SendServicesError(SessionCtx("a"), Outcome(tarnwell::INTERNAL_ERROR, "x")).message(),
            "failed to send error: rpc error: code = Internal desc = ReadServices set to fail");
  // Not failing: confirmed.
  EXPECT_FALSE(client->Report(SessionCtx("a"), OutcomeMethod::kAddService, Outcome(tarnwell::OK, "")));
}

// A session id is outside input; metadata HTTP/2 cannot carry must fail the
// call, not the process.
TEST_F(ClientTest, UnsendableSessionIdFailsTheCall) {
  Connect();
  // The line feed is byte 0x0a, below the 0x20 that ApplyMetadata accepts, so the value is refused
  // before a call is made.
  EXPECT_THAT(client->Report(SessionCtx("bad\nid"), OutcomeMethod::kTestConnection, Outcome(tarnwell::OK, "")).message(),
              StartsWith("failed to send msg: rpc error: code = Internal desc = invalid"));
  pipeline::Pipe pipe(1);
  // The accented letter is the bytes c3 a9 in UTF-8, both above 0x7e. For a stream the refusal
  // counts as a failed start.
  auto s = client->SQL(SessionCtx("caf\xc3\xa9_x"), pipe, "x");
  EXPECT_THAT(s->Finish().message(), StartsWith("failed to start stream: rpc error: code = Internal"));
  EXPECT_TRUE(pipe.Done().stop_requested());
  // Neither call left the process.
  EXPECT_TRUE(receiver->Records().empty());
}

// Gets a port with no listener: binding with port 0 lets the kernel pick a free one, getsockname
// reads which, and the socket is closed without ever listening.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

void ExpectOpenFails(const std::string& target, TLS tls) {
  testkit::Recorder log;
  GrpcConnection c(target, std::move(tls), log);
  const auto t0 = std::chrono::steady_clock::now();
  auto client = c.Open();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "context deadline exceeded");
  // The dial waits out its whole 5-second deadline.
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(9));
  // The runtime's own diagnostics arrive as debug lines; the failure is the
  // one error line.
  std::vector<testkit::Recorder::Line> errors;
  for (const auto& l : log.Lines())
    if (l.level == logging::Level::Error) errors.push_back(l);
    else EXPECT_TRUE(l.level == logging::Level::Debug && l.message.starts_with("grpc ")) << l.message;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "[AP opens GRPCClient failed to open gRPC connection: context deadline exceeded");
}

TEST(Open, ClosedPortFailsAfterTheDeadline) {
  ExpectOpenFails("127.0.0.1:" + std::to_string(ClosedPort()), TrustTestCA());
}

TEST(Open, VerificationRejectsAWrongName) {
  auto r = StartReceiver();
  ASSERT_TRUE(r);
  // The certificate is signed by the trusted CA, so the name is the one thing wrong.
  ExpectOpenFails(r->Address(), TrustTestCA("wrong.example"));
}

TEST(Open, VerificationRejectsAnUnknownIssuer) {
  auto r = StartReceiver({}, /*selfSigned=*/true);
  ASSERT_TRUE(r);
  // The expected name matches the self-signed certificate here, so the unknown issuer is the one
  // thing wrong.
  ExpectOpenFails(r->Address(), TrustTestCA("other.example"));
}

// A host named in the subject's common name alone is no name the
// certificate vouches for.
TEST(Open, VerificationRejectsANameInTheCommonNameAlone) {
  const PKI& p = Certs();
  auto r = ReceiverProcess::Start(ReceiverBinary(), p.dir, p.cnOnlyCert, p.cnOnlyKey, {});
  ASSERT_TRUE(r) << r.error().message();
  ExpectOpenFails((*r)->Address(), TrustTestCA("localhost"));
}

TEST(Open, VerificationTrustsTheMachineStoreByDefault) {
  auto r = StartReceiver();
  ASSERT_TRUE(r);
  // The test CA is no root of this machine.
  ExpectOpenFails(r->Address(), TLS{"localhost", false, ""});
}

TEST(Open, VerificationChecksTheTargetsHostWithoutAServerName) {
  auto r = StartReceiver();
  ASSERT_TRUE(r);
  // With an empty name the host of the target address is checked instead; the certificate covers
  // both localhost and 127.0.0.1.
  auto client = MustOpen(*r, logging::DiscardLogger(), TrustTestCA(""));
  ASSERT_TRUE(client);
  // A confirmed call shows that the opened channel really carries traffic.
  EXPECT_FALSE(client->Report(SessionCtx("a_b"), OutcomeMethod::kRemoveService, Outcome(tarnwell::OK, "")));
}

TEST(Open, SkipVerifyAcceptsAnyCertificate) {
  auto r = StartReceiver({}, /*selfSigned=*/true);
  ASSERT_TRUE(r);
  // Both checks would fail without the skip flag: the certificate is made out to other.example and
  // signed by itself, and no trusted root is given.
  auto client = MustOpen(*r, logging::DiscardLogger(), TLS{"localhost", true, ""});
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->Report(SessionCtx("a_b"), OutcomeMethod::kRemoveService, Outcome(tarnwell::OK, "")));
}

}  // namespace
}  // namespace reporting

// devkit-receiver as a client sees it, driven through the generated stub:
// the readable form of values, and the counting mode the benchmarks use.

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "tarnwell.grpc.pb.h"
#include "tests/support/certs.h"
#include "tests/support/plugin_run.h"
#include "tests/support/receiver_process.h"

namespace {

using nlohmann::json;
using testkit::ReceiverProcess;
using testing::ElementsAre;
using testing::HasSubstr;

class DevkitReceiver : public testing::Test {
 protected:
  void SetUp() override {
    auto cert = testkit::MakeSelfSigned({"localhost", {"localhost"}, {"127.0.0.1"}});
    ASSERT_TRUE(cert.has_value()) << cert.error().message();
    certPEM_ = cert->certPEM;
    ASSERT_FALSE(testkit::WriteFile(dir_.path() + "/srv.crt", cert->certPEM));
    ASSERT_FALSE(testkit::WriteFile(dir_.path() + "/srv.key", cert->keyPEM));
  }

  std::unique_ptr<ReceiverProcess> Start(const std::vector<std::string>& args) {
    auto r = ReceiverProcess::Start(testkit::Bin("devkit-receiver"), dir_.path(), dir_.path() + "/srv.crt",
                                    dir_.path() + "/srv.key", args);
    if (!r) ADD_FAILURE() << r.error().message();
    return r ? std::move(*r) : nullptr;
  }

  std::unique_ptr<tarnwell::Tarnwell::Stub> Stub(const ReceiverProcess& r) const {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = certPEM_;
    return tarnwell::Tarnwell::NewStub(grpc::CreateChannel(r.Address(), grpc::SslCredentials(tls)));
  }

  static grpc::Status Sql(tarnwell::Tarnwell::Stub& stub, const std::vector<std::vector<std::string>>& chunks) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("sessionid", "10.0.0.9_rx_1");
    tarnwell::Confirm confirm;
    auto writer = stub.SQL(&ctx, &confirm);
    tarnwell::Data md;
    for (const char* name : {"a", "b"}) {
      auto* m = md.mutable_metadata()->add_meta();
      m->set_name(name);
      m->set_dbtype("TEXT");
    }
    writer->Write(md);
    for (const auto& values : chunks) {
      tarnwell::Data d;
      for (const auto& v : values) d.mutable_chunk()->add_data(v);
      writer->Write(d);
    }
    writer->WritesDone();
    return writer->Finish();
  }

  static grpc::Status Outcome(tarnwell::Tarnwell::Stub& stub, tarnwell::Errors code, bool test = false) {
    grpc::ClientContext ctx;
    tarnwell::Error e;
    e.set_err(code);
    e.set_description("why");
    tarnwell::Confirm confirm;
    return test ? stub.TestConnection(&ctx, e, &confirm) : stub.AddService(&ctx, e, &confirm);
  }

  testkit::TempDir dir_;
  std::string certPEM_;
};

// Plain text shows as it is, anything else quoted; a chunk that does not
// fit the columns is shown whole.
TEST_F(DevkitReceiver, ShowsRowsReadably) {
  auto r = Start({});
  ASSERT_TRUE(r);
  auto stub = Stub(*r);
  ASSERT_TRUE(Sql(*stub, {{"plain", "caf\xc3\xa9", "a\tb", "\xff", "", "x | y"}, {"odd", "one", "out"}}).ok());
  EXPECT_THAT(r->Output(), HasSubstr("[SQL] row:     plain | caf\xc3\xa9\n"
                                     "[SQL] row:     \"a\\tb\" | \"\\xff\"\n"
                                     "[SQL] row:      | x | y\n"
                                     "[SQL] chunk of 3 values (does not fit 2 columns): odd | one | out\n"
                                     "[SQL] half-close\n[SQL] confirmed\n"));
}

// Counting prints one line per call and the totals on exit, and no line per
// message; with --json, one record per call.
TEST_F(DevkitReceiver, CountOnly) {
  auto r = Start({"--count-only", "--fail", "TestConnection"});
  ASSERT_TRUE(r);
  auto stub = Stub(*r);
  // 2 rows of 2 values, then 1 row: 6 values of 3+4+1+0+2+2 bytes.
  ASSERT_TRUE(Sql(*stub, {{"abc", "defg", "h", ""}, {"ij", "kl"}}).ok());
  ASSERT_TRUE(Outcome(*stub, tarnwell::INTERNAL_ERROR).ok());
  EXPECT_EQ(Outcome(*stub, tarnwell::OK, true).error_code(), grpc::StatusCode::INTERNAL);
  r->Stop();

  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = r->Output().find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(r->Output().substr(at, nl - at));
  }
  EXPECT_THAT(lines, ElementsAre(testing::StartsWith("listening on 127.0.0.1:"),
                                 "[SQL] count: messages=3 rows=3 values=6 bytes=12 errors=0 status=OK",
                                 "[AddService] count: messages=1 rows=0 values=0 bytes=0 errors=1 status=OK",
                                 "[TestConnection] count: messages=1 rows=0 values=0 bytes=0 errors=0 status=Internal",
                                 "total: calls=3 messages=5 rows=3 values=6 bytes=12 errors=1"));
  const auto recs = r->Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0], json::parse(R"({"method":"SQL","sessionid":"10.0.0.9_rx_1","x-request-forwarded-ip":"",
    "kind":"count","messages":3,"rows":3,"values":6,"bytes":12,"errors":0,"status":"OK"})"));
  EXPECT_EQ(recs[2]["status"], "Internal");
}

// The counting mode counts a chunk's values from the message's bytes, as
// gRPC hands them over in parts; every other kind of message still counts
// as it reads. Both streams, values of one-, two- and three-byte lengths,
// empty values, a chunk of many parts, errors and empty messages.
TEST_F(DevkitReceiver, CountOnlyCountsEveryKindOfMessage) {
  auto r = Start({"--count-only"});
  ASSERT_TRUE(r);
  auto stub = Stub(*r);
  {
    grpc::ClientContext ctx;
    tarnwell::Confirm confirm;
    auto writer = stub->SQL(&ctx, &confirm);
    tarnwell::Data md;
    for (const char* name : {"a", "b"}) md.mutable_metadata()->add_meta()->set_name(name);
    ASSERT_TRUE(writer->Write(md));
    tarnwell::Data chunk;
    for (const auto& v : std::vector<std::string>{"", std::string(200, 'x'), "1", ""}) {
      chunk.mutable_chunk()->add_data(v);
    }
    ASSERT_TRUE(writer->Write(chunk));
    // Larger than a part, so values and their lengths fall across parts.
    tarnwell::Data big;
    for (int i = 0; i < 3000; ++i) big.mutable_chunk()->add_data(std::string(static_cast<std::size_t>(i % 300), 'v'));
    big.mutable_chunk()->add_data(std::string(70000, 'w'));
    ASSERT_GT(big.ByteSizeLong(), 400000u);
    ASSERT_TRUE(writer->Write(big));
    tarnwell::Data noValues;
    noValues.mutable_chunk();
    ASSERT_TRUE(writer->Write(noValues));
    tarnwell::Data error;
    error.mutable_error()->set_err(tarnwell::DB_EXEC_QUERY_ERROR);
    ASSERT_TRUE(writer->Write(error));
    ASSERT_TRUE(writer->Write(tarnwell::Data()));
    writer->WritesDone();
    ASSERT_TRUE(writer->Finish().ok());
  }
  {
    grpc::ClientContext ctx;
    tarnwell::Confirm confirm;
    auto writer = stub->ReadLog(&ctx, &confirm);
    tarnwell::Log records;
    for (const char* v : {"first record", "second"}) records.mutable_records()->add_logs(v);
    ASSERT_TRUE(writer->Write(records));
    tarnwell::Log error;
    error.mutable_error()->set_err(tarnwell::INTERNAL_ERROR);
    ASSERT_TRUE(writer->Write(error));
    writer->WritesDone();
    ASSERT_TRUE(writer->Finish().ok());
  }
  r->Stop();
  // The big chunk: 3001 values (1500 rows of 2), 10 * (0 + ... + 299) + 70000 bytes.
  EXPECT_THAT(r->Output(), HasSubstr("[SQL] count: messages=6 rows=1502 values=3005 bytes=518701 errors=1 status=OK\n"
                                     "[ReadLog] count: messages=2 rows=2 values=2 bytes=18 errors=1 status=OK\n"
                                     "total: calls=2 messages=8 rows=1504 values=3007 bytes=518719 errors=2\n"));
}

}  // namespace

// The exact bytes of the messages whose encoding the reporting side relies
// on, and the texts the client builds without a server.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reporting/client.h"
#include "reporting/frame.h"
#include "tests/support/hex.h"

namespace reporting {
namespace {

using namespace std::string_literals;
using testkit::ToHex;

TEST(Wire, EncodingEdgeCases) {
  tarnwell::Error emptyError;  // OK with no description

  tarnwell::Data emptyResult;
  emptyResult.mutable_error()->set_err(tarnwell::OK);
  emptyResult.mutable_error()->set_description("query result is empty");

  tarnwell::Data chunk;
  chunk.mutable_chunk()->add_data("a");
  chunk.mutable_chunk()->add_data("");
  chunk.mutable_chunk()->add_data("b");

  tarnwell::ServiceConfig noServices;
  noServices.mutable_config();

  tarnwell::Error failure;
  failure.set_err(tarnwell::DB_EXEC_QUERY_ERROR);
  failure.set_description("x");

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"OK error is empty", emptyError.SerializeAsString(), ""s},
      // field 3 (len 23) holding field 3 (len 21) only: the OK code is not written
      {"empty result", emptyResult.SerializeAsString(), "\x1a\x17\x1a\x15query result is empty"s},
      // the empty middle element keeps its place as a zero-length record
      {"empty chunk element", chunk.SerializeAsString(), "\x0a\x08\x0a\x01" "a\x0a\x00\x0a\x01" "b"s},
      // the oneof is written although the map is empty
      {"empty service map", noServices.SerializeAsString(), "\x0a\x00"s},
      {"error code and text", failure.SerializeAsString(), "\x10\x05\x1a\x01x"s},
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(c.got), ToHex(c.want)) << c.name;
}

// A chunk is written to the wire without protobuf: its bytes must be the
// ones protobuf writes for the same values, as Data on the SQL stream and as
// Log on the ReadLog stream. The lengths cross each varint width.
TEST(Wire, ChunkFramesAreProtobufBytes) {
  const std::string big(300, 'v');
  const std::string huge(20000, 'w');
  const std::string binary("\0\xff\n\x80", 4);
  struct Case {
    const char* name;
    std::vector<std::string> values;
  } cases[] = {
      {"one value", {"1"}},
      {"empty values keep their places", {"", "a", ""}},
      {"binary bytes", {binary, "x"}},
      {"127 and 128 bytes", {std::string(127, 'a'), std::string(128, 'b')}},
      {"two-byte outer length", {big, "z"}},
      {"three-byte value and outer lengths", {huge, big, huge}},
      {"no values", {}},
  };
  for (const auto& c : cases) {
    pipeline::Chunk chunk;
    tarnwell::Data data;
    tarnwell::Log log;
    data.mutable_chunk();
    log.mutable_records();
    for (const auto& v : c.values) {
      chunk.push_back(v);
      data.mutable_chunk()->add_data(v);
      log.mutable_records()->add_logs(v);
    }
    const auto frame = detail::Frame::Chunk(chunk);
    EXPECT_EQ(ToHex(frame.Bytes()), ToHex(data.SerializeAsString())) << c.name;
    EXPECT_EQ(ToHex(frame.Bytes()), ToHex(log.SerializeAsString())) << c.name;
    EXPECT_EQ(frame.Size(), data.ByteSizeLong()) << c.name;
    // A taken chunk reaches gRPC as its own buffer behind the outer tag and
    // length: the same bytes.
    grpc::ByteBuffer bb;
    bool own = false;
    ASSERT_TRUE(grpc::SerializationTraits<detail::Frame>::Serialize(detail::Frame::Chunk(pipeline::Chunk(chunk)), &bb,
                                                                    &own)
                    .ok());
    grpc::Slice whole;
    ASSERT_TRUE(bb.DumpToSingleSlice(&whole).ok());
    EXPECT_EQ(ToHex(std::string(reinterpret_cast<const char*>(whole.begin()), whole.size())),
              ToHex(data.SerializeAsString()))
        << c.name;
  }

  tarnwell::Data metadata;
  auto* col = metadata.mutable_metadata()->add_meta();
  col->set_name("n");
  col->set_dbtype("INT4");
  EXPECT_EQ(ToHex(detail::Frame::Message(metadata).Bytes()), ToHex(metadata.SerializeAsString()));
}

// The messages are generated for the lite runtime (no descriptors at run
// time), so the schema is read as text.
TEST(Wire, MetadataPrecedesChunkInTheSchema) {
  const char* root = std::getenv("TW_SOURCE");
  ASSERT_NE(root, nullptr) << "TW_SOURCE names the source tree";
  std::ifstream in(std::string(root) + "/proto/tarnwell.proto");
  ASSERT_TRUE(in) << "cannot read the schema";
  const std::string schema((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto data = schema.find("message Data {");
  ASSERT_NE(data, std::string::npos);
  const auto oneof = schema.find("oneof msg {", data);
  const auto end = schema.find('}', oneof);
  ASSERT_NE(oneof, std::string::npos);
  const std::string msg = schema.substr(oneof, end - oneof);
  const auto metadata = msg.find("Metadata metadata = 2;");
  const auto chunk = msg.find("Chunk chunk = 1;");
  ASSERT_NE(metadata, std::string::npos) << msg;
  ASSERT_NE(chunk, std::string::npos) << msg;
  EXPECT_LT(metadata, chunk) << msg;
}

TEST(CallContext, SessionMetadata) {
  struct Case {
    std::string session;
    std::string forwarded;
  } cases[] = {
      {"10.1.2.3_abc_def", "10.1.2.3"},
      {"no-underscore", "no-underscore"},
      {"_lead", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const Context ctx = SessionCtx(c.session);
    EXPECT_THAT(ctx.metadata, testing::UnorderedElementsAre(testing::Pair("sessionid", c.session),
                                                            testing::Pair("x-request-forwarded-ip", c.forwarded)))
        << c.session;
  }
}

TEST(CallContext, HeadersAreLowerCasedAndAdded) {
  const Context ctx = HeadersCtx(SessionCtx("a_b"), {{"X-Trace-Id", "T1"}});
  EXPECT_THAT(ctx.metadata, testing::Contains(testing::Pair("x-trace-id", "T1")));
  EXPECT_THAT(ctx.metadata, testing::Contains(testing::Pair("sessionid", "a_b")));
}

TEST(StatusText, GoForm) {
  EXPECT_EQ(StatusText(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused")),
            "rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(StatusText(grpc::Status(grpc::StatusCode::CANCELLED, "")), "rpc error: code = Canceled desc = ");
  EXPECT_EQ(StatusText(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no")),
            "rpc error: code = FailedPrecondition desc = no");
}

}  // namespace
}  // namespace reporting

// The decipher service's answer over arbitrary bytes: the HTTP client's
// response reader (how the bytes arrive must not change what is read), then
// the whole exchange as the plugin makes it, through the agent client and
// the RSA decipher that judges the answer, over a pipe served from memory.

#include <memory>
#include <cstdio>
#include <string>
#include <utility>

#include "agent/decipher_client.h"
#include "encryption/agent_rsa.h"
#include "fuzz/check.h"
#include "protocol/http/client.h"
#include "tests/support/memory_streams.h"

namespace {

struct Outcome {
  std::string error;
  int status = 0;
  protocol::Headers headers;
  std::optional<std::string> body;
  std::string requestID;
  std::string bodyError;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome Receive(std::string_view input, std::size_t step) {
  testkit::StringReader reader{std::string(input), step};
  testkit::RecordingWriter unused;
  protocol::http::HttpClient client(unused, reader);
  auto got = client.ReceiveResponse();
  Outcome o;
  if (!got) {
    o.error = got.error().message();
    return o;
  }
  o.status = got->Message.Status;
  o.headers = got->Message.Headers;
  o.body = got->Message.Body;
  o.requestID = got->Message.RequestID;
  o.bodyError = got->BodyError.message();
  return o;
}

// For the report of a broken invariant.
void Print(const char* what, const Outcome& o) {
  std::fprintf(stderr, "%s: error=%s status=%d headers=%zu body=%zu bytes bodyError=%s\n", what, o.error.c_str(),
               o.status, o.headers.size(), o.body ? o.body->size() : 0, o.bodyError.c_str());
}

// One pipe connection: reads serve the input, writes are taken and dropped.
class MemoryConn final : public namedpipes::Conn {
 public:
  explicit MemoryConn(std::string input) : reader_(std::move(input)) {}
  support::Result<std::size_t> Read(std::span<char> buf) override { return reader_.Read(buf); }
  support::Result<std::size_t> Write(std::span<const char> data) override { return data.size(); }
  support::Error Close() override { return {}; }
  namedpipes::PipeAddr LocalAddr() const override { return {"fuzz"}; }
  namedpipes::PipeAddr RemoteAddr() const override { return {"fuzz"}; }
  support::Error SetDeadline(namedpipes::Deadline) override { return {}; }
  support::Error SetReadDeadline(namedpipes::Deadline) override { return {}; }
  support::Error SetWriteDeadline(namedpipes::Deadline) override { return {}; }

 private:
  testkit::StringReader reader_;
};

class MemoryPipe final : public namedpipes::ClientPipe {
 public:
  explicit MemoryPipe(std::string_view input) : input_(input) {}
  support::Result<std::unique_ptr<namedpipes::Conn>> DialPipe(std::string_view,
                                                              std::optional<std::chrono::nanoseconds>) override {
    return std::make_unique<MemoryConn>(std::string(input_));
  }

 private:
  std::string_view input_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  const Outcome whole = Receive(input, 0);
  const Outcome pieces = Receive(input, 1 + size % 13);
  if (whole != pieces) {
    Print("one block", whole);
    Print("in pieces", pieces);
  }
  FUZZ_CHECK(whole == pieces, "the outcome depends on how the bytes arrive");

  static logging::Discard log;
  MemoryPipe pipe(input);
  agent::PipeDecipherClient client("\\\\.\\pipe\\fuzz", "/broker", "fuzz", true, std::chrono::seconds(1), log, pipe);
  encryption::AgentRsaDecipher rsa(client);
  auto key = rsa.Decrypt({}, "c2VhbGVkIGtleQ==");
  // A key comes only from a complete 200 answer, and it is that answer's body.
  if (key) {
    FUZZ_CHECK(whole.error.empty() && whole.bodyError.empty() && whole.status == 200, "key from a 200 answer");
    FUZZ_CHECK(*key == whole.body.value_or(""), "the key is the body");
  }
  return 0;
}

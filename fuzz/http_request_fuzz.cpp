// The request reader over arbitrary bytes, as the plugin reads its standard
// input. How the bytes arrive (one block, or a few bytes per read) must not
// change what is read; a request that reads is then mapped to its path as the
// server does.

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "protocol/http/raw.h"
#include "protocol/http/router.h"
#include "tests/support/memory_streams.h"

namespace {

struct Outcome {
  std::string error;  // head failure, empty when the head was read
  std::string path;
  protocol::Headers headers;
  std::string body;
  std::string bodyError;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome Read(std::string_view input, std::size_t step) {
  testkit::StringReader reader{std::string(input), step};
  auto req = protocol::http::ReadRequest(reader);
  if (!req) return {.error = req.error().message(), .path = {}, .headers = {}, .body = {}, .bodyError = {}};
  return {.error = {},
          .path = req->Path,
          .headers = req->Headers,
          .body = req->Body,
          .bodyError = req->BodyError.message()};
}

// For the report of a broken invariant.
void Print(const char* what, const Outcome& o) {
  std::fprintf(stderr, "%s: error=%s path=%s headers=%zu body=%zu bytes bodyError=%s\n", what, o.error.c_str(),
               o.path.c_str(), o.headers.size(), o.body.size(), o.bodyError.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  const Outcome whole = Read(input, 0);
  const Outcome pieces = Read(input, 1 + size % 13);
  if (whole != pieces) {
    Print("one block", whole);
    Print("in pieces", pieces);
  }
  FUZZ_CHECK(whole == pieces, "the outcome depends on how the bytes arrive");
  if (whole.error.empty()) {
    FUZZ_CHECK(!whole.headers.Has("Host"), "Host is dropped");
    auto path = protocol::http::TargetPath(whole.path);
    (void)path;
  }
  return 0;
}

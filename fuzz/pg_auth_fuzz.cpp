// PostgreSQL's guard (PgAuthInspector, wire_inspectors.h): arbitrary server
// bytes, cut into arbitrary pieces (cut_stream.h). Checked: the verdict
// does not depend on the cutting, and it is the one a reader of the whole
// stream at once gives (written here the plain way), so that no cut can
// hide a clear-text password request.

#include <algorithm>
#include <cstdint>

#include "check.h"
#include "cut_stream.h"
#include "database/guard/inspectors.h"

namespace {

std::uint64_t Be32(const std::uint8_t* p) {
  return (std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) | (std::uint64_t{p[2]} << 8) | p[3];
}

// Whether the whole stream is accepted: no message before its end is a
// clear-text request or has an impossible length.
bool Reference(const std::uint8_t* s, std::size_t n) {
  std::size_t at = 0;
  while (n - at >= 5) {
    const std::uint64_t len = Be32(s + at + 1);
    if (len < 4) return false;
    if (s[at] == 'R' && len >= 8) {
      if (n - at < 9) return true;
      if (Be32(s + at + 5) == 3) return false;
    }
    if (len + 1 > n - at) return true;
    at += static_cast<std::size_t>(len) + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const CutStream in = CutStream::From(data, size);
  if (!in.data) return 0;
  database::PgAuthInspector whole, cut;
  const bool wholeVerdict = whole.Accept(in.data, in.size);
  bool cutVerdict = true;
  in.Feed([&](const std::uint8_t* p, std::size_t n) { return cutVerdict = cut.Accept(p, n); });
  FUZZ_CHECK(wholeVerdict == cutVerdict, "the verdict depends on the cutting");
  FUZZ_CHECK(wholeVerdict == Reference(in.data, in.size), "the verdict differs from a whole-stream reading");
  FUZZ_CHECK(wholeVerdict || whole.Malformed() == cut.Malformed(), "the reason depends on the cutting");
  return 0;
}

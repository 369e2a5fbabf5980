// PostgreSQL's guard (PgAuthInspector, wire_inspectors.h): arbitrary server
// bytes, cut into arbitrary pieces. The first input byte says how many cut
// sizes follow (each 1 to 16 bytes), the stream comes after them. Checked:
// the verdict does not depend on the cutting, and it is the one a reader of
// the whole stream at once gives (written here the plain way), so that no
// cut can hide a clear-text password request.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "database/wire_inspectors.h"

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
  if (size < 1) return 0;
  const std::size_t cuts = std::min<std::size_t>(data[0] % 8, size - 1);
  std::vector<std::size_t> pieces;
  for (std::size_t i = 0; i < cuts; ++i) pieces.push_back(1 + data[1 + i] % 16);
  const std::uint8_t* stream = data + 1 + cuts;
  const std::size_t n = size - 1 - cuts;

  database::PgAuthInspector whole, cut;
  const bool wholeVerdict = whole.Accept(stream, n);
  bool cutVerdict = true;
  for (std::size_t at = 0, k = 0; at < n && cutVerdict; ++k) {
    const std::size_t take = std::min(n - at, pieces.empty() ? n : pieces[k % pieces.size()]);
    cutVerdict = cut.Accept(stream + at, take);
    at += take;
  }
  FUZZ_CHECK(wholeVerdict == cutVerdict, "the verdict depends on the cutting");
  FUZZ_CHECK(wholeVerdict == Reference(stream, n), "the verdict differs from a whole-stream reading");
  FUZZ_CHECK(wholeVerdict || whole.Malformed() == cut.Malformed(), "the reason depends on the cutting");
  return 0;
}

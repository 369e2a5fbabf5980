// SQL Server's pre-login answer (TdsPreloginInspector, wire_inspectors.h):
// arbitrary server bytes, cut into arbitrary pieces. The first input byte
// says how many cut sizes follow (each 1 to 16 bytes), the stream comes
// after them. Checked: the verdict does not depend on the cutting, and it
// is the one a reader of the whole packet at once gives (written here the
// plain way, as the client library reads it), so that no answer without
// encryption passes as one with it.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "database/wire_inspectors.h"

namespace {

using V = database::TdsPreloginInspector::Verdict;

std::size_t Be16(const std::uint8_t* p) { return (std::size_t{p[0]} << 8) | p[1]; }

V Reference(const std::uint8_t* s, std::size_t n) {
  if (n < 8) return V::kPending;
  const std::size_t len = Be16(s + 2);
  if (s[0] != 0x04 || len < 8) return V::kMalformed;
  if (n < len) return V::kPending;
  const std::uint8_t* p = s + 8;
  const std::size_t size = len - 8;
  V found = V::kNoEncryption;
  for (std::size_t i = 0;; i += 5) {
    if (i >= size) return V::kMalformed;
    if (p[i] == 0xFF) return found;
    if (i + 5 > size) return V::kMalformed;
    const std::size_t off = Be16(p + i + 1), l = Be16(p + i + 3);
    if (off + l > size) return V::kMalformed;
    if (p[i] == 0x01 && l >= 1) found = p[off] == 0x02 ? V::kNoEncryption : V::kEncrypts;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t cuts = std::min<std::size_t>(data[0] % 8, size - 1);
  std::vector<std::size_t> pieces;
  for (std::size_t i = 0; i < cuts; ++i) pieces.push_back(1 + data[1 + i] % 16);
  const std::uint8_t* stream = data + 1 + cuts;
  const std::size_t n = size - 1 - cuts;

  database::TdsPreloginInspector whole, cut;
  const V wholeVerdict = whole.Accept(stream, n);
  for (std::size_t at = 0, k = 0; at < n; ++k) {
    const std::size_t take = std::min(n - at, pieces.empty() ? n : pieces[k % pieces.size()]);
    cut.Accept(stream + at, take);
    at += take;
  }
  FUZZ_CHECK(wholeVerdict == cut.verdict(), "the verdict depends on the cutting");
  FUZZ_CHECK(wholeVerdict == Reference(stream, n), "the verdict differs from a whole-packet reading");
  return 0;
}

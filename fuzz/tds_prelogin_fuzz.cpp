// SQL Server's pre-login answer (TdsPreloginInspector, wire_inspectors.h):
// arbitrary server bytes, cut into arbitrary pieces (cut_stream.h).
// Checked: the verdict does not depend on the cutting, and it is the one a
// reader of the whole packet at once gives (written here the plain way, as
// the client library reads it), so that no answer without encryption, or
// with the login's alone, passes as one that encrypts the connection.

#include <algorithm>
#include <cstdint>

#include "check.h"
#include "cut_stream.h"
#include "database/guard/inspectors.h"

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
    if (p[i] == 0x01 && l >= 1) found = p[off] == 0x02 ? V::kNoEncryption : p[off] == 0x00 ? V::kLoginOnly : V::kEncrypts;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const CutStream in = CutStream::From(data, size);
  if (!in.data) return 0;
  database::TdsPreloginInspector whole, cut;
  const V wholeVerdict = whole.Accept(in.data, in.size);
  in.Feed([&](const std::uint8_t* p, std::size_t n) {
    cut.Accept(p, n);
    return true;
  });
  FUZZ_CHECK(wholeVerdict == cut.verdict(), "the verdict depends on the cutting");
  FUZZ_CHECK(wholeVerdict == Reference(in.data, in.size), "the verdict differs from a whole-packet reading");
  return 0;
}

#include "support/base64.h"

#include "support/wipe.h"

#include <array>
#include <cstdint>

namespace support {
namespace {

void Wipe(char* p, std::size_t n) { WipeBytes(p, n); }

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> MakeDecodeMap() {
  std::array<std::uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return m;
}
constexpr auto kDecodeMap = MakeDecodeMap();

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

Error Corrupt(std::size_t offset) {
  return Error::Format("illegal base64 data at input byte {}", offset);
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 0x3f];
    out += kAlphabet[v >> 12 & 0x3f];
    out += kAlphabet[v >> 6 & 0x3f];
    out += kAlphabet[v & 0x3f];
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = at(i) << 16;
  if (rest == 2) v |= at(i + 1) << 8;
  out += kAlphabet[v >> 18 & 0x3f];
  out += kAlphabet[v >> 12 & 0x3f];
  out += rest == 2 ? kAlphabet[v >> 6 & 0x3f] : kPad;
  out += kPad;
  return out;
}

// Decodes one quantum of up to four symbols at a time, following Go's
// decodeQuantum step by step so that every error names the same offset.
Result<std::string> Base64Decode(std::string_view src) {
  std::string out;
  // Never reallocated, so no stray copy of decoded bytes (often a key) is
  // left behind, and a failure wipes what was decoded so far.
  out.reserve(src.size() / 4 * 3 + 3);
  auto fail = [&](Error e) {
    Wipe(out.data(), out.size());
    return Fail(std::move(e));
  };
  std::size_t si = 0;
  while (si < src.size()) {
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    Error trailing;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;  // only line breaks were left
        // Padding is required: a short final quantum is corrupt where it began.
        return fail(Corrupt(si - static_cast<std::size_t>(j)));
      }
      char in = src[si++];
      std::uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        dbuf[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        --j;
        continue;
      }
      if (in != kPad) return fail(Corrupt(si - 1));

      // Padding: the data ends here.
      if (j < 2) return fail(Corrupt(si - 1));
      if (j == 2) {
        // "==" is expected; the first "=" is consumed already.
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return fail(Corrupt(src.size()));
        if (src[si] != kPad) return fail(Corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si < src.size()) trailing = Corrupt(si);
      dlen = j;
      break;
    }
    std::uint32_t val = std::uint32_t{dbuf[0]} << 18 | std::uint32_t{dbuf[1]} << 12 |
                        std::uint32_t{dbuf[2]} << 6 | std::uint32_t{dbuf[3]};
    const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                           static_cast<char>(val)};
    out.append(bytes, static_cast<std::size_t>(dlen - 1));
    if (trailing) return fail(trailing);
  }
  return out;
}

}  // namespace support

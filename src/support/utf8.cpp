/*
 * Decodes, checks and writes UTF-8, and converts bytes to and from hex digits. DecodeRune holds
 * the rules for what is well formed; ValidUTF8 runs over plain ASCII by itself and calls it only
 * for other bytes. AppendRune is the reverse of DecodeRune.
 */
#include "support/utf8.h"

#include <cstdint>
#include <cstring>

namespace support {

// Returns the bytes used, 1 to 4, or 0 for a malformed or cut-off sequence, in which case `r` is
// not set. `i` must be below s.size(), since the first byte is read unchecked.
int DecodeRune(std::string_view s, std::size_t i, char32_t& r) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i + k >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  // Has no bounds check, so cont must have accepted the same byte first.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3F; };
  // C0 and C1 could only begin overlong forms of ASCII and are refused. C3 A9 gives 3 << 6 | 0x29,
  // which is U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    r = (char32_t(b0 & 0x1F) << 6) | at(1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;  // overlong
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // surrogates
    // The narrowed second byte refuses E0 80 80, an overlong zero, and ED A0 80, the surrogate
    // U+D800.
    if (!cont(1, lo, hi) || !cont(2)) return 0;
    r = (char32_t(b0 & 0x0F) << 12) | (char32_t(at(1)) << 6) | at(2);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;  // overlong
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // above U+10FFFF
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
    r = (char32_t(b0 & 0x07) << 18) | (char32_t(at(1)) << 12) | (char32_t(at(2)) << 6) | at(3);
    return 4;
  }
  return 0;
}

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Values are mostly ASCII: check eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      // memcpy, because p + i need not be aligned for a 64-bit read.
      std::memcpy(&w, p + i, 8);
      // A high bit in one of the eight bytes means non-ASCII; the code below then goes byte by
      // byte up to it.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    const int w = DecodeRune(s, i, r);
    if (w == 0) return false;
    i += static_cast<std::size_t>(w);
  }
  return true;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendHex(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  // Taken after the resize, which may move the buffer. For the same reason `bytes` must not be a
  // view into `out`.
  char* w = out.data() + at;
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    *w++ = kHexDigits[b >> 4];
    *w++ = kHexDigits[b & 15];
  }
}

// Picks the shortest form: U+20AC is below 0x10000 and becomes E2 82 AC. The value is not checked,
// so callers must pass a valid code point.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace support

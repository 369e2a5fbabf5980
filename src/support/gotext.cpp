/*
 * Converts strings to quoted, escaped text, and durations to and from text such as "1h30m0s".
 * Quote walks its input rune by rune and escapes what is not printable. DurationString fills a
 * buffer from its end towards its start, so units are written before their numbers and seconds
 * before hours. ParseDuration goes the other way, adding up number and unit pairs in unsigned
 * arithmetic and applying the sign last. Its errors quote the input through a separate, byte-wise
 * routine.
 */
#include "support/gotext.h"

#include "support/utf8.h"

#include <cstdint>
#include <limits>

#include <algorithm>
#include <iterator>

namespace support {
namespace {

// Read from the build machine's ICU when the build was configured
// (cmake/UnicodeTables.cmake).
struct Range {
  // Both ends are inclusive.
  char32_t first, last;
};
// The binary search in IsPrint relies on these ranges being in ascending order and not
// overlapping.
constexpr Range kPrintRanges[] = {
#include "unicode/print_ranges.inc"
};

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range that starts after r; only the one before it can contain r. If there is
  // none before it, r lies below the whole table.
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t c, const Range& g) { return c < g.first; });
  return it != std::begin(kPrintRanges) && r <= std::prev(it)->last;
}

// Writes the lowest `digits` hex digits of v, highest first and padded with zeros; higher bits are
// dropped.
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHexDigits[(v >> (4 * i)) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const int w = DecodeRune(s, i, r);
    // Width 0 means no rune could be decoded here. Just this one byte is escaped and decoding
    // resumes at the next, so a bad byte does not swallow what follows.
    if (w == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    // Tested before IsPrint, because both characters are printable and would otherwise be copied
    // unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, static_cast<std::size_t>(w)));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += static_cast<std::size_t>(w);
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes the fraction of v / 10^prec into the tail of buf[0..w), dropping
// trailing zeros and the point itself when the fraction is zero.
std::size_t FmtFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Zero needs its own case, since the loop would write no digit for it.
std::size_t FmtInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The duration parser's own quoting: every byte outside printable ASCII as \xHH.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      AppendHex(out, c, 2);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  // The longest text, "-2562047h47m16.854775808s", takes 25 characters.
  char buf[32];
  std::size_t w = sizeof buf;
  const auto n = d.count();
  const bool neg = n < 0;
  // Negating as unsigned also works for the smallest count, whose magnitude of 2^63 does not fit
  // in a signed 64-bit integer.
  std::uint64_t u = neg ? (~static_cast<std::uint64_t>(n) + 1) : static_cast<std::uint64_t>(n);
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      // The buffer fills backwards, so the second byte of the character goes in first.
      buf[--w] = '\xB5';  // "µ" is C2 B5 in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // From here u counts whole seconds. 5400 of them give "0s", then 90 minutes give "30m", then
    // "1h".
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // 2^63 is the magnitude of the smallest count, so sums up to it are accepted until the sign is
  // known.
  constexpr std::uint64_t kLimit = 1ULL << 63;
  const std::string_view orig = s;
  auto invalid = [&] { return Fail(Error::New("time: invalid duration " + TimeQuote(orig))); };
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the one number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid();
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || digit(s[0]))) return invalid();
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && digit(s[i]); ++i) {
      // Checked before multiplying, so that v * 10 plus a digit stays within 64 bits.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction part.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && digit(s[j]); ++j) {
        // Further digits are consumed but ignored: excess precision in a fraction is no error. f
        // and scale stop growing together, so their ratio stays right.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough, as in "1.s" or ".5s", but a lone point is
    // invalid.
    if (!pre && !post) return invalid();
    // Unit.
    std::size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || digit(s[k]))) ++k;
    // The unit runs up to the next digit or point, so "1h30m" yields "h" first and the loop goes
    // on at "30m".
    if (k == 0) return Fail(Error::New("time: missing unit in duration " + TimeQuote(orig)));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit = 0;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1'000;
    else if (u == "ms") unit = 1'000'000;
    else if (u == "s") unit = 1'000'000'000;
    else if (u == "m") unit = 60'000'000'000ULL;
    else if (u == "h") unit = 3'600'000'000'000ULL;
    else
      return Fail(Error::New("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig)));
    // Dividing the limit tests the product before it is formed.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, which adds 1.8e12 ns to the 3.6e12 already in v.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Two's complement negation in unsigned form, so a magnitude of 2^63 becomes the smallest count.
  if (neg) return std::chrono::nanoseconds{static_cast<std::int64_t>(~d + 1)};
  // A positive count ends one lower, at 2^63 - 1.
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds{static_cast<std::int64_t>(d)};
}

}  // namespace support

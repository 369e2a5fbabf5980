// Go's text forms over arbitrary bytes:
//  - Quote: the output is one quoted ASCII-or-UTF-8 text without raw control
//    bytes, and Go's unquoting gives the input back (strconv guarantees
//    Unquote(Quote(s)) == s for every s, invalid UTF-8 included);
//  - ParseDuration / DurationString: a parsed duration's text parses back
//    to it, as does the text of any 64-bit count;
//  - FormatFloat64 / FormatFloat32 of the first bytes: the text reads back
//    to the same value, in exponent form exactly outside [1e-4, 1e6).

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz/check.h"
#include "support/gofloat.h"
#include "support/gotext.h"
#include "support/utf8.h"

namespace {

// Go's strconv.Unquote for double-quoted texts; nothing on a syntax error.
std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size();) {
    const char c = q[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (++i >= q.size()) return std::nullopt;
    const char e = q[i++];
    int digits = 0;
    switch (e) {
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': out += '\\'; continue;
      case '"': out += '"'; continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (i + static_cast<std::size_t>(digits) > q.size()) return std::nullopt;
    char32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      const int h = support::HexVal(q[i++]);
      if (h < 0) return std::nullopt;
      v = v << 4 | static_cast<char32_t>(h);
    }
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      support::AppendRune(out, v);
    }
  }
  return out;
}

void CheckQuote(std::string_view s) {
  const std::string q = support::Quote(s);
  FUZZ_CHECK(support::ValidUTF8(q), "quoted text is UTF-8");
  for (const char c : q) {
    const auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u >= 0x20 && u != 0x7F, "no raw control bytes");
  }
  const auto back = Unquote(q);
  FUZZ_CHECK(back.has_value(), "quoted text unquotes");
  FUZZ_CHECK(*back == s, "unquoting gives the text back");
}

void CheckDuration(std::chrono::nanoseconds d) {
  const std::string text = support::DurationString(d);
  auto back = support::ParseDuration(text);
  FUZZ_CHECK(back.has_value(), "a duration's text parses");
  FUZZ_CHECK(*back == d, "a duration's text parses back to it");
}

// The decimal exponent form is used exactly outside [1e-4, 1e6).
template <class F>
void CheckFloatText(const std::string& text, F f, F back) {
  if (std::isnan(f)) {
    FUZZ_CHECK(text == "NaN", "NaN");
    return;
  }
  if (std::isinf(f)) {
    FUZZ_CHECK(text == (f > 0 ? "+Inf" : "-Inf"), "infinities");
    return;
  }
  FUZZ_CHECK(std::memcmp(&back, &f, sizeof f) == 0, "the text reads back to the same value");
  const F a = std::fabs(f);
  const bool exponent = a != 0 && (a < F(1e-4) || a >= F(1e6));
  FUZZ_CHECK((text.find('e') != std::string::npos) == exponent, "exponent form outside [1e-4, 1e6)");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  CheckQuote(input);

  if (auto d = support::ParseDuration(input)) CheckDuration(*d);

  if (size >= 8) {
    std::int64_t n;
    std::memcpy(&n, data, sizeof n);
    CheckDuration(std::chrono::nanoseconds(n));
    double f;
    std::memcpy(&f, data, sizeof f);
    const std::string text = support::FormatFloat64(f);
    CheckFloatText(text, f, std::strtod(text.c_str(), nullptr));
  }
  if (size >= 4) {
    float f;
    std::memcpy(&f, data, sizeof f);
    const std::string text = support::FormatFloat32(f);
    CheckFloatText(text, f, std::strtof(text.c_str(), nullptr));
  }
  return 0;
}

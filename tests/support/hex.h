#pragma once
// Bytes as hexadecimal text and back, for tests that state binary values or
// compare them readably. Written apart from the product's own hex writer, so
// that a test does not check that code against itself; header-only, for the
// Windows build's tests too.

#include <string>
#include <string_view>

namespace testkit {

// Two lowercase digits a byte.
inline std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The bytes that pairs of hexadecimal digits spell, in either case (a last
// odd digit is ignored).
inline std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

}  // namespace testkit

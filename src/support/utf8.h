#pragma once
// Byte-level text helpers: UTF-8 decoding with Go's rules and hexadecimal.

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// Decodes one UTF-8 sequence at s[i] (i < s.size()) the way Go's
// utf8.DecodeRune does: no surrogates, no overlong forms, nothing above
// U+10FFFF. Returns the sequence's length, or 0 when s[i] starts no valid
// sequence (an invalid byte counts as one byte on its own).
int DecodeRune(std::string_view s, std::size_t i, char32_t& r);

// Appends the UTF-8 encoding of r (r <= U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// Whether the whole text is valid UTF-8 under the same rules.
bool ValidUTF8(std::string_view s);

// Lowercase hexadecimal digits by value, for every writer that spells bytes.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// The value of one hexadecimal digit, -1 for any other character.
int HexVal(char c);

// Appends the lowercase hexadecimal form of the bytes, two digits each.
void AppendHex(std::string& out, std::string_view bytes);

}  // namespace support

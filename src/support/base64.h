#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding) with the exact decoding
// rules and error offsets of Go's encoding/base64 StdEncoding, since the texts
// come from and go to Go-speaking peers and the offsets reach error messages.

#include <string>
#include <string_view>

#include "support/error.h"

namespace support {

// Padded standard Base64, no line breaks.
std::string Base64Encode(std::string_view data);

// Decodes padded standard Base64. CR and LF are skipped wherever they appear;
// any other fault fails with "illegal base64 data at input byte N", N being
// the offset Go reports. Non-zero trailing bits are accepted, as in Go.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace support

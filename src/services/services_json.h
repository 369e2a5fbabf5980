#pragma once
// The services file's JSON form, byte-compatible with Go's encoding/json so
// that files move freely between this plugin and Go tools.

#include <string>
#include <string_view>

#include "services/settings.h"
#include "support/error.h"

namespace services {

// MarshalIndent(m, "", "  "): names sorted by bytes, "cfg" before "key",
// HTML-safe escaping, invalid UTF-8 as \ufffd, no trailing newline; "{}" when
// empty.
std::string EncodeServices(const EncryptedServices& m);

// Unmarshal into a map: exactly one JSON value; a top-level null gives an
// empty map; entry members are matched without regard to case, others
// ignored; a later duplicate wins; invalid UTF-8 in strings becomes U+FFFD.
support::Result<EncryptedServices> DecodeServices(std::string_view text);

}  // namespace services

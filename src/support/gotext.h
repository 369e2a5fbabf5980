#pragma once
// Text forms the system shares with its Go-speaking peers: %q quoting and
// duration texts.

#include <chrono>
#include <string>
#include <string_view>

#include "support/error.h"

namespace support {

// Go's strconv.Quote: double quotes around the text, backslash escapes for
// '"', '\\', \a \b \f \n \r \t \v, \xHH below U+0080 and for each byte that
// is not valid UTF-8, \uHHHH / \UHHHHHHHH for other non-printable characters.
std::string Quote(std::string_view s);

// Go's time.Duration String form: "0s", "1.5s", "820.4ms", "1h30m0s", "2µs".
std::string DurationString(std::chrono::nanoseconds d);

// Go's time.ParseDuration: signed sequence of decimal numbers with optional
// fraction and a unit (ns, us, µs, μs, ms, s, m, h); "0" alone is zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace support

#pragma once
// Lexical path helpers with Go's path/filepath semantics: POSIX rules, and on
// Windows its rules there (both slashes, volumes, backslashes in results).

#include <string>
#include <string_view>

#include "support/error.h"

namespace support {

// Shortest lexically equivalent path: repeated separators collapsed, "."
// elements dropped, ".." elements resolved where possible; "" becomes ".".
std::string CleanPath(std::string_view p);
// The path made absolute against the current working directory, then cleaned.
Result<std::string> AbsPath(std::string_view p);
// Last element ("." for an empty path, "/" for the root).
std::string BasePath(std::string_view p);
// Everything but the last element, cleaned.
std::string DirPath(std::string_view p);
// Elements joined with "/" and cleaned (empty elements skipped).
std::string JoinPath(std::string_view a, std::string_view b);

// "op path: reason" with the system's text for errno, the form OS failures
// are reported in.
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace support

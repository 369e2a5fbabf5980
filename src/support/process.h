#pragma once

#include <string>
#include <string_view>

namespace support {

// The machine's host name, looked up once and cached; `fallback` when the
// lookup fails (nothing is cached then).
std::string Hostname(std::string_view fallback);

// The program path as started (argv[0]); recorded once by the entry point.
void SetProgramPath(std::string_view path);
const std::string& ProgramPath();

}  // namespace support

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

// Writes the text to standard output, all of it unless the write fails; a
// failure is not reported (there is nowhere left to report it).
void Out(std::string_view s);

}  // namespace support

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

// Keeps the system from ever writing a dump of this process: one would hold
// the passwords and keys it handled. On Linux: no core file (RLIMIT_CORE 0)
// and not dumpable, so that neither a core handler nor another process of
// the same user can read its memory. On Windows: no error box, and an
// unhandled exception ends the process at once, before Windows Error
// Reporting could collect a dump. Call it first thing in main.
void DisableCrashDumps();

// Writes the text to standard output, all of it unless the write fails; a
// failure is not reported (there is nowhere left to report it).
void Out(std::string_view s);

}  // namespace support

#pragma once
// The system's own words for an error number, where a library reports one
// by its number alone.

#include <string>

namespace support {

// POSIX: strerror's text. Windows: FormatMessageW of a Win32 or WinSock
// code, in English where the system has it, else in its own language,
// without the line end and the final full stop. Empty when the system has
// no words for the code.
std::string SystemErrorText(long code);

}  // namespace support

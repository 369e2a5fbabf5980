/*
 * Turns a Windows error code into UTF-8 text, trying US English before the default language choice
 * and dropping the closing line break and full stop. A code without a message gives an empty
 * string.
 */
#include "support/system_error.h"

#include <windows.h>

namespace support {

std::string SystemErrorText(long code) {
  wchar_t buf[512];
  DWORD n = 0;
  for (const DWORD lang : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         static_cast<DWORD>(code), lang, buf, static_cast<DWORD>(std::size(buf)), nullptr);
    if (n > 0) break;
  }
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r' || buf[n - 1] == L' ')) --n;
  if (n > 0 && buf[n - 1] == L'.') --n;
  if (n == 0) return "";
  // This call only measures; given n rather than -1, len counts no terminator.
  const int len = ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

}  // namespace support

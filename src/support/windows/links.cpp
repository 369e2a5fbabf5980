#include "support/links.h"

#include <windows.h>

#include <vector>

namespace support {

Result<std::string> ResolveLinks(std::string path) {
  // Opened for nothing but its name; any file or folder, links followed.
  const HANDLE h = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return path;
  std::vector<char> buf(MAX_PATH + 1);
  DWORD n = ::GetFinalPathNameByHandleA(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = ::GetFinalPathNameByHandleA(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  ::CloseHandle(h);
  if (n == 0 || n >= buf.size()) return path;
  std::string final(buf.data(), n);
  // "\\?\C:\dir\file" or "\\?\UNC\host\share\file": the form every call takes.
  if (final.starts_with("\\\\?\\UNC\\")) return "\\\\" + final.substr(8);
  if (final.starts_with("\\\\?\\")) return final.substr(4);
  return final;
}

}  // namespace support

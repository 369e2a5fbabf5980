/*
 * Decides whether an open file, or the one at a path, belongs to the user this process runs as or
 * to the Administrators group. Both public functions obtain a handle and pass it to one check,
 * which compares the owner's SID with that of the process token. When a handle or an owner cannot
 * be had, the answer is no.
 */
#include "support/file_owner.h"

#include <io.h>
#include <windows.h>
#include <aclapi.h>

#include <vector>

namespace support {
namespace {

// The SID of the user the process runs as, read once.
const std::vector<unsigned char>& ProcessUser() {
  static const std::vector<unsigned char> sid = [] {
    std::vector<unsigned char> out;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      const PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
      const DWORD len = ::GetLengthSid(user);
      // Copied out because User.Sid points into buf, which is gone once the lambda returns.
      out.assign(static_cast<unsigned char*>(user), static_cast<unsigned char*>(user) + len);
    }
    ::CloseHandle(token);
    return out;
  }();
  return sid;
}

bool OwnedByProcessUser(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS) {
    return false;
  }
  const auto& user = ProcessUser();
  // owner points into sd, so it is compared before LocalFree. With an empty user SID only the
  // Administrators test can pass.
  const bool mine = owner && ((!user.empty() && ::EqualSid(owner, const_cast<unsigned char*>(user.data()))) ||
                              ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  ::LocalFree(sd);
  return mine;
}

}  // namespace

bool OwnedByProcessUser(int fd) {
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  return h != INVALID_HANDLE_VALUE && OwnedByProcessUser(h);
}

bool PathOwnedByProcessUser(const std::string& path) {
  // A link is examined itself, not its target; backup semantics lets folders open too.
  const HANDLE h = ::CreateFileA(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                 nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool mine = OwnedByProcessUser(h);
  ::CloseHandle(h);
  return mine;
}

}  // namespace support

/*
 * Works on paths as text and asks the system only for the working directory. CleanPath is the
 * core: AbsPath, DirPath and JoinPath build a string or cut one down and pass it there, while
 * BasePath only trims. The platform differences sit mostly in kSep, IsSep and VolumeLen, and since
 * VolumeLen is 0 on POSIX, the shared code needs few branches. Nothing looks at symbolic links, so
 * ".." cancels the name before it whatever that name is on disk.
 */
#include "support/path.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <vector>

namespace support {
namespace {

#ifdef _WIN32
// Go's path/filepath on Windows: both slashes separate, a volume ("C:" or
// "\\host\share") comes first, and results use backslashes.
constexpr char kSep = '\\';
bool IsSep(char c) { return c == '/' || c == '\\'; }

// Length of the volume prefix, or 0 if there is none. In `\\host\share\a` the host ends at 6 and
// the share at 12, so 12 is returned. A host without a share is no volume, nor is a name starting
// with a dot, as in `\\.\`.
std::size_t VolumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return 2;
  // UNC: two separators, a host, a separator, a share.
  if (p.size() >= 5 && IsSep(p[0]) && IsSep(p[1]) && !IsSep(p[2]) && p[2] != '.') {
    std::size_t n = 3;
    while (n < p.size() && !IsSep(p[n])) ++n;
    if (n + 1 < p.size() && !IsSep(p[n + 1])) {
      ++n;
      while (n < p.size() && !IsSep(p[n])) ++n;
      return n;
    }
  }
  return 0;
}
#else
constexpr char kSep = '/';
bool IsSep(char c) { return c == '/'; }
std::size_t VolumeLen(std::string_view) { return 0; }
#endif

bool IsAbs(std::string_view p) {
#ifdef _WIN32
  const std::size_t vol = VolumeLen(p);
  if (vol == 0) return false;
  if (IsSep(p[0]) && IsSep(p[1])) return true;  // UNC
  // A drive letter alone is not enough: `C:x` is relative to the current directory of that drive.
  return vol < p.size() && IsSep(p[vol]);
#else
  return !p.empty() && p.front() == '/';
#endif
}

}  // namespace

// Splits the part after the volume into elements, kept as views into `p`, and uses them as a stack
// that ".." pops.
std::string CleanPath(std::string_view p) {
  const std::size_t volLen = VolumeLen(p);
  std::string vol(p.substr(0, volLen));
#ifdef _WIN32
  for (char& c : vol) {
    if (c == '/') c = kSep;
  }
#endif
  p.remove_prefix(volLen);
  // With nothing after the volume, a UNC share stands as it is, while "c:" becomes "c:." and an
  // empty path ".".
  if (p.empty()) return volLen > 1 && IsSep(vol[0]) ? vol : vol + ".";
  const bool rooted = IsSep(p.front());
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && IsSep(p[i])) ++i;
    std::size_t j = i;
    while (j < p.size() && !IsSep(p[j])) ++j;
    const std::string_view el = p.substr(i, j - i);
    i = j;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // In "a/b/../../.." the first two cancel b and a, and the third is kept because nothing is
      // left to cancel. At a root it is dropped instead, so "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::size_t size = vol.size() + (rooted ? 1 : 0);
  for (const auto part : parts) size += part.size() + 1;
  std::string out;
  out.reserve(size);
  out += vol;
  if (rooted) out.push_back(kSep);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(kSep);
    out.append(parts[k].data(), parts[k].size());
  }
  // Everything cancelled, as in "a/..". A rooted path already has its separator here and stays
  // "/".
  if (out.size() == vol.size()) out.push_back('.');
  return out;
}

Result<std::string> AbsPath(std::string_view p) {
  if (IsAbs(p)) return CleanPath(p);
#ifdef _WIN32
  // Relative to the working directory, or to the current drive's.
  const std::string in(p.empty() ? "." : p);
  std::string full(MAX_PATH, '\0');
  for (;;) {
    const DWORD n = ::GetFullPathNameA(in.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return Fail(Error::Format("getwd: error {}", ::GetLastError()));
    // On success the count leaves out the terminator and is below the buffer size; when the buffer
    // is too small it is the size needed, terminator included.
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  return CleanPath(full);
#else
  std::string cwd(4096, '\0');
  // ERANGE means the buffer is too small, so it is doubled and the call repeated; other errors are
  // final.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(Error::Format("getwd: {}", std::strerror(errno)));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return JoinPath(cwd, p);
#endif
}

// Trailing separators go first, so "a/b/" gives "b". If nothing is left once the volume is gone
// too, the path named a root and one separator is returned.
std::string BasePath(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && IsSep(p.back())) p.remove_suffix(1);
  p.remove_prefix(VolumeLen(p));
  std::size_t i = p.size();
  while (i > 0 && !IsSep(p[i - 1])) --i;
  p.remove_prefix(i);
  return p.empty() ? std::string(1, kSep) : std::string(p);
}

std::string DirPath(std::string_view p) {
  const std::size_t volLen = VolumeLen(p);
  std::size_t i = p.size();
  while (i > volLen && !IsSep(p[i - 1])) --i;
  // The cut falls just after the last separator: "/usr/bin/plugin" leaves "/usr/bin/", which
  // cleaning shortens. "plugin" leaves nothing, which becomes ".".
  const std::string dir = CleanPath(p.substr(volLen, i - volLen));
  if (dir == "." && volLen > 2) return std::string(p.substr(0, volLen));  // a UNC share
  return std::string(p.substr(0, volLen)) + dir;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Two empty elements give an empty string, not the "." that CleanPath would make of it.
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
#ifdef _WIN32
  // "C:" + "x" is "C:x" (relative to that drive's directory), as in Go.
  if (!(VolumeLen(a) == 2 && a.size() == 2)) s.push_back(kSep);
#else
  s.push_back(kSep);
#endif
  s.append(b);
  return CleanPath(s);
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error::Format("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace support

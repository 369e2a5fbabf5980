/*
 * Follows links in the last component one at a time, giving up with ELOOP after 40.
 */
#include "support/links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/path.h"

namespace support {

Result<std::string> ResolveLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st{};
    // A missing file ends the search too, so a dangling link yields the name it points to.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    // Some file systems report size 0 for a link.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096), '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return Fail(PathError("readlink", path, errno));
    target.resize(static_cast<std::size_t>(n));
    // A relative target counts from the link's directory: /a/b to c gives /a/c.
    path = target.starts_with('/') ? target : DirPath(path) + "/" + target;
  }
  return Fail(PathError("open", path, ELOOP));
}

}  // namespace support

/*
 * Compares a file's owner with the process's effective user; a failed lookup counts as not owned.
 */
#include "support/file_owner.h"

#include <sys/stat.h>
#include <unistd.h>

namespace support {

bool OwnedByProcessUser(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
}

// lstat looks at a link itself, not at its target.
bool PathOwnedByProcessUser(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

}  // namespace support

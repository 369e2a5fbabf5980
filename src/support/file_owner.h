#pragma once
// Whether a file belongs to the user this process runs as. In a folder
// other users may write (the query log's, 0777), a file someone else made
// is not the plugin's to read, append to or remove.

#include <string>

namespace support {

// The open file `fd`. On Windows: its owner is the process's user, or the
// Administrators group (which owns what an elevated member of it creates).
// False when the owner cannot be read.
bool OwnedByProcessUser(int fd);

// The file at `path`, a link in its last component not followed (the link
// itself is judged). False when it cannot be read.
bool PathOwnedByProcessUser(const std::string& path);

}  // namespace support

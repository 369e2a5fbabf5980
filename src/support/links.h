#pragma once
// The file a path leads to through symbolic links, so that a file can be
// replaced where it lives and the link kept.

#include <string>

#include "support/error.h"

namespace support {

// The path of the file `path` leads to: links in its last component
// followed (a dangling one leads to the file it names, on POSIX). On
// Windows the final path of an open handle, which resolves every link;
// a path that does not lead to an existing file comes back as it is.
Result<std::string> ResolveLinks(std::string path);

}  // namespace support

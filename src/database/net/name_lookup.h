#pragma once
// The client libraries look host names up with blocking calls that no
// deadline reaches: a resolver that never answers would hold an attempt for
// as long as the system's own retries take. The name is looked up first
// with the system's asynchronous look-up (glibc's getaddrinfo_a,
// Windows' overlapped GetAddrInfoExW: posix/name_lookup.cpp,
// windows/name_lookup.cpp), waited for until the attempt's deadline; the
// library's own look-up then meets the same quick answer (or the system's
// cache). No thread of the plugin's is left behind in a look-up.

#include <chrono>
#include <string>

namespace database {

// False when `host` (a name, not an address) was still being looked up at
// `deadline`; true once the system answered, whatever it said: whether the
// name exists is left to the client library to report, in its own words.
// Also true where the system cannot look up asynchronously: the library
// then looks the name up itself, unbounded, as it always would.
bool LookedUpWithin(const std::string& host, std::chrono::steady_clock::time_point deadline);

}  // namespace database

#pragma once
// Whether a process still exists, for files named after the process that
// made them.

namespace support {

// True also when the process exists but belongs to someone else, or when
// it cannot be told: only a process known to be gone is gone.
bool ProcessExists(long pid);

}  // namespace support

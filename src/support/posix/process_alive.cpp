/*
 * Probes a process with signal 0, which checks for it without delivering anything.
 */
#include "support/process_alive.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>

namespace support {

bool ProcessExists(long pid) {
  // kill would take 0 or a negative number as a process group.
  if (pid <= 0) return true;
  // A refusal (EPERM) still proves that it exists.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace support

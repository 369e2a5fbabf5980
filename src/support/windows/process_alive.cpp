/*
 * Tells whether a process still runs by opening it and reading its exit code; doubt, such as a
 * refused open, counts as running.
 */
#include "support/process_alive.h"

#include <windows.h>

namespace support {

bool ProcessExists(long pid) {
  if (pid <= 0) return true;
  const HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return ::GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
  DWORD code = 0;
  const bool running = !::GetExitCodeProcess(h, &code) || code == STILL_ACTIVE;
  ::CloseHandle(h);
  return running;
}

}  // namespace support

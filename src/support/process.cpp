/*
 * Holds facts about the running process, its host name and program path, and a few calls that act
 * on it as a whole. The host name is looked up on first use and then served from a cache under a
 * mutex; the program path is a plain global, to be set before other threads read it.
 */
#include "support/process.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/prctl.h>
#include <sys/resource.h>
#endif
// MinGW's unistd.h brings write() and STDOUT_FILENO too.
#include <unistd.h>

#include <climits>
#include <mutex>

namespace support {
namespace {
std::mutex g_mu;
std::string g_host;
bool g_hostKnown = false;
std::string g_program;
}  // namespace

std::string Hostname(std::string_view fallback) {
  std::lock_guard lk(g_mu);
  if (g_hostKnown) return g_host;
#ifdef _WIN32
  // The DNS host name, as Windows tools show it.
  wchar_t wbuf[256] = {};
  DWORD wn = 256;
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, wbuf, &wn) || wn == 0) {
    // Returns without marking the name as known, so the next call tries the lookup again.
    return std::string(fallback);
  }
  // The first conversion only measures the UTF-8 length, the second fills the string. `wn` no
  // longer counts the terminating null after a successful lookup.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wbuf, static_cast<int>(wn), nullptr, 0, nullptr,
                                      nullptr);
  std::string name(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wbuf, static_cast<int>(wn), name.data(), n, nullptr, nullptr);
  g_host = std::move(name);
#else
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is kept out of the call and stays zero, so even a cut-off name is terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::string(fallback);
  g_host = buf;
#endif
  g_hostKnown = true;
  return g_host;
}

void SetProgramPath(std::string_view path) { g_program = path; }

const std::string& ProgramPath() { return g_program; }

#ifdef _WIN32
namespace {
// Ends the process with the exception's own code, or 3 when there is none.
LONG WINAPI EndAtOnce(EXCEPTION_POINTERS* info) {
  ::TerminateProcess(::GetCurrentProcess(), info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 3);
  return EXCEPTION_EXECUTE_HANDLER;  // not reached
}
}  // namespace
#endif

void DisableCrashDumps() {
#ifdef _WIN32
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  ::SetUnhandledExceptionFilter(EndAtOnce);
#else
  // Failures leave the process as it was; there is no one to tell yet.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Lowers the hard limit too, which an unprivileged process cannot raise again.
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
#endif
}

void Out(std::string_view s) {
  while (!s.empty()) {
    // A pipe may take only part of the text; the loop goes on with the rest.
    const auto n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace support

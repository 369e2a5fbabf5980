#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// The machine's host name, looked up once and cached; `fallback` when the
// lookup fails (nothing is cached then).
std::string Hostname(std::string_view fallback);

// The program path as started (argv[0]); recorded once by the entry point.
void SetProgramPath(std::string_view path);
const std::string& ProgramPath();

// Keeps the system from ever writing a dump of this process: one would hold
// the passwords and keys it handled. On Linux: no core file (RLIMIT_CORE 0)
// and not dumpable, so that neither a core handler nor another process of
// the same user can read its memory. On Windows: no error box, and an
// unhandled exception ends the process at once, before Windows Error
// Reporting could collect a dump. Call it first thing in main.
void DisableCrashDumps();

// Allocator settings for a process that lives for one request (glibc; a
// no-op elsewhere). One arena: the gRPC threads would each map one of
// their own and fault its pages in, for the little they allocate. Blocks
// below 8 MiB (a chunk, its frame, a read buffer) come from the heap, and
// up to 32 MiB that was freed is kept: the next chunk reuses the last one's
// pages instead of mapping fresh ones and faulting each 4 KiB in again,
// which on virtual machines is a costly exit per page.
void TuneAllocator();

// Makes the next `bytes` of heap resident in one system call, ahead of work
// known to allocate about that much (setting up the reporting connection:
// gRPC, OpenSSL and the TLS session). Each page a process first touches is
// otherwise a fault of its own, a costly exit on virtual machines; one call
// fills them all. Relies on TuneAllocator: the block is freed at once and,
// kept at the top of the heap, serves the allocations that follow. A no-op
// where the system lacks the call (before Linux 5.14, Windows).
void PrefaultHeap(std::size_t bytes);

// Writes the text to standard output, all of it unless the write fails; a
// failure is not reported (there is nowhere left to report it).
void Out(std::string_view s);

}  // namespace support

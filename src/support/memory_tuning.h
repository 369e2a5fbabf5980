#pragma once
// How a process that lives for one request uses its heap: the allocator's
// settings, and heap pages made resident ahead of the work that needs them.

#include <cstddef>

namespace support {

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

}  // namespace support

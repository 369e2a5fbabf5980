#include "support/bulk_memory.h"

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace support {

void BulkRelease::operator()(char* p) const noexcept {
#if defined(__linux__)
  if (mapped) {
    munmap(p, mapped);
    return;
  }
#endif
  delete[] p;
}

BulkBlock AllocateBulk(std::size_t size) {
#if defined(__linux__)
  if (size >= kHugePageSize && size % kHugePageSize == 0) {
    // Map one huge page more than asked and keep the aligned part.
    const std::size_t span = size + kHugePageSize;
    void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(m);
    const std::uintptr_t start = (base + kHugePageSize - 1) & ~(kHugePageSize - 1);
    if (start > base) munmap(m, start - base);
    if (base + span > start + size) munmap(reinterpret_cast<void*>(start + size), base + span - (start + size));
    // Only advice: where huge pages are off this stays ordinary memory.
    madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
    return BulkBlock(reinterpret_cast<char*>(start), BulkRelease{size});
  }
#endif
  return BulkBlock(new char[size], BulkRelease{0});
}

}  // namespace support

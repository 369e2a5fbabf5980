#pragma once
// Large blocks of memory that are filled once and held, such as a query's
// rows. Where the system offers transparent huge pages, a block whose size is
// a multiple of kHugePageSize is mapped on such a boundary and advised to use
// them: filling it then takes one page fault per 2 MiB instead of one per
// 4 KiB. On virtual machines each fault is a costly exit, and those faults
// were most of the time a large result took to hold.

#include <cstddef>
#include <memory>

namespace support {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

struct BulkRelease {
  std::size_t mapped = 0;  // the mapping's size; 0 for a block from new[]
  void operator()(char* p) const noexcept;
};
using BulkBlock = std::unique_ptr<char[], BulkRelease>;

// At least `size` bytes, not cleared. Throws std::bad_alloc like new[].
BulkBlock AllocateBulk(std::size_t size);

}  // namespace support

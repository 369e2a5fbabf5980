/*
 * Counts the process's minor page faults around two equal batches of small blocks, the second one
 * after PrefaultHeap, which should leave it almost none.
 */
#include "support/memory_tuning.h"

#include <sys/resource.h>

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace support {
namespace {

long MinorFaults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Small allocations after PrefaultHeap find their pages resident: fresh
// heap otherwise faults a page at a time.
TEST(PrefaultHeap, TheAllocationsThatFollowAreResident) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed blocks to themselves";
#endif
  // Has to come first: PrefaultHeap relies on its freed block staying in the heap.
  TuneAllocator();
  // Holds the first batch, so that the second cannot reuse its resident pages.
  std::vector<std::unique_ptr<char[]>> kept;
  constexpr std::size_t kBlocks = 256, kSize = 2000;  // 500 KiB
  auto allocate = [&] {
    const long before = MinorFaults();
    for (std::size_t i = 0; i < kBlocks; ++i) {
      kept.emplace_back(new char[kSize]);
      std::memset(kept.back().get(), 1, kSize);
    }
    return MinorFaults() - before;
  };
  // Keeps the vector from growing during a measured batch.
  kept.reserve(2 * kBlocks);
  const long fresh = allocate();
  // 256 blocks of 2000 bytes span about 125 pages of 4 KiB.
  ASSERT_GT(fresh, 64) << "the heap's top was resident already: nothing to compare";
  PrefaultHeap(640 << 10);
  EXPECT_LT(allocate(), 8) << fresh << " faults without it";
}

}  // namespace
}  // namespace support

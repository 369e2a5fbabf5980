/*
 * Checks that blocks are writable to their last byte, whether they come from new[] or from a
 * mapping, and that a huge-page-sized block is aligned and really backed by huge pages. The
 * backing is read from the kernel's own accounting for this process.
 */
#include "support/bulk_memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(AllocateBulk, EveryByteOfABlockIsUsable) {
  // On Linux only the last two sizes, 2 MiB and 6 MiB, are mapped; 2 MiB + 1 is large enough but
  // no multiple, so it uses new[].
  for (const std::size_t size : {std::size_t{1}, std::size_t{1} << 20, kHugePageSize + 1, kHugePageSize,
                                 3 * kHugePageSize}) {
    BulkBlock b = AllocateBulk(size);
    ASSERT_NE(b.get(), nullptr);
    std::memset(b.get(), 0x5a, size);
    EXPECT_EQ(b[0], 0x5a) << size;
    EXPECT_EQ(b[size - 1], 0x5a) << size;
  }
}

// A file that cannot be opened reads as empty.
std::string ReadAll(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mapping of /proc/self/smaps that starts at p: its AnonHugePages in kB,
// or -1 when there is none.
long AnonHugeKiB(const void* p) {
  std::istringstream smaps(ReadAll("/proc/self/smaps"));
  std::ostringstream start;
  // The dash ends the address, so a longer one with the same leading digits does not match.
  start << std::hex << reinterpret_cast<std::uintptr_t>(p) << '-';
  bool in = false;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's header has its dash before the first space, as in "7f0000200000-7f0000600000
    // rw-p".
    if (line.find('-') != std::string::npos && line.find(' ') > line.find('-') && !line.starts_with("VmFlags")) {
      in = line.starts_with(start.str());
    } else if (in && line.starts_with("AnonHugePages:")) {
      return std::stol(line.substr(line.find(':') + 1));
    }
  }
  return -1;
}

TEST(AllocateBulk, HugeSizesAreAlignedAndBackedByHugePages) {
  const std::size_t size = 2 * kHugePageSize;
  BulkBlock b = AllocateBulk(size);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.get()) % kHugePageSize, 0u);
  // Anonymous pages are assigned on first write, so this must come before reading the count.
  std::memset(b.get(), 1, size);
  const std::string thp = ReadAll("/sys/kernel/mm/transparent_hugepage/enabled");
  // Brackets mark the active mode.
  if (thp.empty() || thp.find("[never]") != std::string::npos) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "transparent huge pages are off here";
    GTEST_SKIP() << "transparent huge pages are off here";
  }
  EXPECT_GT(AnonHugeKiB(b.get()), 0) << "transparent_hugepage/enabled: " << thp;
}

}  // namespace
}  // namespace support

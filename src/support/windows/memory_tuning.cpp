#include "support/memory_tuning.h"

namespace support {

// Both are glibc's (see the header): nothing to do in the .exe.
void TuneAllocator() {}

void PrefaultHeap(std::size_t) {}

}  // namespace support

#pragma once
// Clearing memory that held a secret, in a way the compiler may not drop as
// a dead store, and an allocator that does it for every block it frees, for
// buffers a secret passes through while they grow and shrink.

#include <cstddef>
#include <memory>
#include <string>

namespace support {

void WipeBytes(void* p, std::size_t n);

inline void WipeString(std::string& s) { WipeBytes(s.data(), s.size()); }

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    WipeBytes(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A string whose every discarded buffer is wiped (including the one a
// reallocation leaves behind).
using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace support

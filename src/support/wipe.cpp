/*
 * Zeroes n bytes at p through SecureZeroMemory on Windows and explicit_bzero elsewhere; a zero
 * length returns before either call.
 */
#include "support/wipe.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <string.h>
#endif

namespace support {

void WipeBytes(void* p, std::size_t n) {
  if (n == 0) return;
#ifdef _WIN32
  ::SecureZeroMemory(p, n);
#else
  ::explicit_bzero(p, n);
#endif
}

}  // namespace support

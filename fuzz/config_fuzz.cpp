// The plugin configuration over arbitrary bytes, through the in-memory
// entry point that Load uses after reading the file.

#include "config/config.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = config::Parse(fuzz::Text(data, size));
  if (c) {
    // Checked while decoding: a configuration that loads has a usable chunk
    // bound whenever it names the reporting service's settings at all.
    FUZZ_CHECK(c->GRPCSettings.MaxChunkSizeKB >= 0, "chunk bound is never negative");
  }
  return 0;
}

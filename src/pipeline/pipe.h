#pragma once
// The chunking pipe: groups items (lists of byte strings) into chunks whose
// payload stays within a byte limit. Copies share one pipe: its queue, its
// chunk buffer and its cancellation.
//
// The accounting step runs on the producer's side: Put returns once the item
// is accounted, and when the item completes a chunk it waits until the
// consumer has taken that chunk (or the pipe is cancelled). Only whole chunks
// cross threads.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/chunk.h"
#include "support/chan.h"

namespace pipeline {

class Pipe {
 public:
  // New: a pipe whose chunks hold at most maxChunkSizeKB * 1024 payload bytes
  // (an item larger than that travels alone).
  explicit Pipe(std::int64_t maxChunkSizeKB);

  // Producer side. False when the pipe was cancelled (or its input closed)
  // before the item could be accounted; the producer should stop.
  bool Put(std::span<const std::string_view> item);
  bool Put(std::initializer_list<std::string_view> item) {
    return Put(std::span<const std::string_view>(item.begin(), item.size()));
  }
  // Ends the input: the chunk being filled goes out (waiting for the consumer
  // unless cancelled), then the output closes. Later calls do nothing.
  void CloseIn();

  // Consumer side: the next chunk, or nothing once the output is closed or
  // `st` is stopped.
  std::optional<Chunk> Next(std::stop_token st = {});

  // Done signal: stopped once Cancel has been called.
  std::stop_token Done() const;
  void Cancel();

  std::int64_t Max() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace pipeline

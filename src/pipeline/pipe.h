#pragma once
// The chunking pipe: groups items (lists of byte strings) into chunks whose
// payload stays within a byte limit. Copies share one pipe: its output, its
// chunk buffer and its cancellation.
//
// Who does what (one request, one producer, one consumer):
// - The producer (the database driver, or the query log reader) calls Put
//   for each item and closes the input with CloseIn when it has no more; the
//   SQL handler closes it when it returns, the query log reader itself.
// - The consumer takes the chunks and then the end. It either calls Next in
//   a loop, or names a Delivery once before the first Put and is handed each
//   chunk there, on the producer's thread, as a plain call (the reporting
//   client's ResultStream does so).
// - The consumer calls Cancel when it stops early, so that the producer's
//   waits give up. Anyone may call it; nothing else stops.
//
// The accounting step runs on the producer's side: Put returns once the item
// is accounted, and when the item completes a chunk it waits until the
// consumer has taken that chunk (or the pipe is cancelled). Only whole chunks
// cross threads, and at most one waits at a time.

#include <cstdint>
#include <functional>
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

// Where a consumer that does not call Next takes the output.
struct Delivery {
  // Each chunk, in order, with the pipe's done signal as the stop token: the
  // send returns once the consumer has taken the chunk, or false when it
  // gave up. Runs on the producer's thread.
  support::Sender<Chunk> chunks;
  // Called once when the input closes, after the last chunk's send returned
  // (taken or given up). It may wait for the consumer, but must give up once
  // the consumer has ended. Runs on the thread that calls CloseIn.
  std::function<void()> end;
};

class Pipe {
  struct State;

 public:
  // New: a pipe whose chunks hold at most maxChunkSizeKB * 1024 payload bytes
  // (an item larger than that travels alone). A chunk also closes before its
  // encoded form would pass kMaxWireBytes, whatever its payload: empty and
  // NULL values count nothing towards the payload but two bytes each on the
  // wire, and a receiver refuses a message over gRPC's default limit.
  explicit Pipe(std::int64_t maxChunkSizeKB);
  // gRPC's default limit on a received message (4 MiB), less room for the
  // message's own tag and length around the chunk.
  static constexpr std::size_t kMaxWireBytes = (std::size_t{4} << 20) - 16;

  // Producer side. False when the pipe was cancelled (or its input closed)
  // before the item could be accounted; the producer should stop.
  bool Put(std::span<const std::string_view> item);
  bool Put(std::initializer_list<std::string_view> item) {
    return Put(std::span<const std::string_view>(item.begin(), item.size()));
  }
  // Producer side, for many items in a row: a Batch holds the pipe's lock
  // for its whole life instead of taking it per item. Its Put is Put.
  class Batch {
   public:
    bool Put(std::span<const std::string_view> item);
    // Put for a producer that writes an item's values into the chunk
    // itself (through Chunk::Append), sparing a copy: write(Chunk&) appends
    // them all.
    template <class W>
    bool PutFrom(W&& write) {
      Chunk* c = Open();
      if (!c) return false;
      const Chunk::Mark before = c->mark();
      write(*c);
      return Placed(before);
    }
    // PutFrom for a producer that writes items in runs, each ending with the
    // item that fills the chunk: write(Chunk&, below, belowWire, Chunk::Mark&
    // last) appends items while the payload they add stays under `below`
    // and the bytes they add to the chunk's encoded form under `belowWire`,
    // then the one that reaches either (if any are left), sets `last` to
    // the chunk's mark before that final item, and returns how many it
    // wrote. The chunks come out as item-by-item Puts would make them; the
    // pipe's state is looked at once a run instead of once an item.
    template <class W>
    bool PutRun(W&& write) {
      Chunk* c = Open();
      if (!c) return false;
      const std::size_t start = c->bytes();
      Chunk::Mark last;
      if (write(*c, Below(), BelowWire(), last) == 0) return true;
      // Every item before the last stayed under the limit, as Placed would
      // have found one by one.
      Account(last.payload - start);
      return Placed(last);
    }

   private:
    friend class Pipe;
    explicit Batch(State& s);
    // The chunk being filled, or none when the pipe no longer takes items.
    Chunk* Open();
    // Accounts the item written since `before`: sends the chunk when the
    // item fills it exactly, and when the item overfills it, sends it
    // without the item, which starts the next one.
    bool Placed(const Chunk::Mark& before);
    // Payload the chunk being filled takes before it reaches the limit (zero
    // or less once an item larger than the limit is in it).
    std::int64_t Below() const;
    // Encoded bytes it takes before it reaches kMaxWireBytes.
    std::int64_t BelowWire() const;
    void Account(std::size_t payload);
    State* s_;
    std::unique_lock<std::mutex> lock_;
  };
  // A batch for the items that follow; the pipe is locked until it ends.
  Batch StartBatch();

  // Ends the input: the chunk being filled goes out (waiting for the consumer
  // unless cancelled), then the output ends. Later calls do nothing.
  void CloseIn();

  // Consumer side: the next chunk, or nothing once the output has ended or
  // `st` is stopped. Not for a pipe given a Delivery.
  std::optional<Chunk> Next(std::stop_token st = {});

  // Consumer side, instead of Next: from now on chunks and the end go to `d`.
  // Call it before the first Put; a chunk already waiting for Next stays
  // there.
  void DeliverTo(Delivery d);

  // Done signal: stopped once Cancel has been called.
  std::stop_token Done() const;
  void Cancel();

  std::int64_t Max() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace pipeline

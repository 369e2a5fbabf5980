#include "pipeline/pipe.h"

#include <algorithm>

namespace pipeline {

struct Pipe::State {
  explicit State(std::int64_t max)
      : max(max), delivery{support::Sender<Chunk>::Of(out), [this] { out.close(); }} {}
  std::mutex m;  // serialises producers over buf, mem and delivery
  const std::int64_t max;
  Chunk buf;
  std::int64_t mem = 0;
  bool inClosed = false;
  support::Chan<Chunk> out;  // for Next; no capacity: a chunk waits for the consumer
  Delivery delivery;         // into `out` unless the consumer named its own
  std::stop_source stop;

  std::size_t lastItems = 0;  // values in the last chunk sent
  // The first chunk's buffer is reserved at the first item: a request that
  // sends nothing (most actions) never reserves it.
  bool reserved = false;

  // The buffer of a new chunk starts at the size it will likely reach (within
  // reason), its headers at the last chunk's count, with room for the row
  // that overfills it (written before it moves on to the next chunk), so
  // filling it rarely reallocates.
  void Fresh() {
    buf = Chunk();
    buf.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(max, 0, 4 << 20)) + kRowRoom, lastItems);
  }
  static constexpr std::size_t kRowRoom = 4 << 10;

  bool Flush() {
    lastItems = buf.size();
    Chunk c = std::move(buf);
    Fresh();
    mem = 0;
    return delivery.chunks.send(std::move(c), stop.get_token());
  }
};

Pipe::Pipe(std::int64_t maxChunkSizeKB) : s_(std::make_shared<State>(maxChunkSizeKB * 1024)) {}

bool Pipe::Put(std::span<const std::string_view> item) { return StartBatch().Put(item); }

Pipe::Batch Pipe::StartBatch() { return Batch(*s_); }

Pipe::Batch::Batch(State& s) : s_(&s), lock_(s.m) {}

bool Pipe::Batch::Put(std::span<const std::string_view> item) {
  return PutFrom([item](Chunk& c) {
    for (const auto v : item) c.push_back(v);
  });
}

Chunk* Pipe::Batch::Open() {
  if (s_->inClosed || s_->stop.stop_requested()) return nullptr;
  if (!s_->reserved) {
    s_->Fresh();
    s_->reserved = true;
  }
  return &s_->buf;
}

std::int64_t Pipe::Batch::Below() const { return s_->max - s_->mem; }

std::int64_t Pipe::Batch::BelowWire() const {
  return static_cast<std::int64_t>(kMaxWireBytes) - static_cast<std::int64_t>(s_->buf.wire().size());
}

void Pipe::Batch::Account(std::size_t payload) { s_->mem += static_cast<std::int64_t>(payload); }

// An item larger than the limit travels alone, and so does one whose
// encoded form passes kMaxWireBytes.
bool Pipe::Batch::Placed(const Chunk::Mark& before) {
  const auto a = static_cast<std::int64_t>(s_->buf.bytes() - before.payload);
  const std::int64_t b = s_->mem + a;
  const bool wireFull = s_->buf.wire().size() > kMaxWireBytes;
  if (b == s_->max && !wireFull) return s_->Flush();
  if ((b < s_->max && !wireFull) || before.count == 0) {
    s_->mem = b;
    return true;
  }
  Chunk item;
  s_->buf.MoveSince(before, item);
  const bool ok = s_->Flush();
  item.MoveSince({}, s_->buf);
  s_->mem = a;
  return ok;
}

void Pipe::CloseIn() {
  std::lock_guard lk(s_->m);
  if (s_->inClosed) return;
  s_->inClosed = true;
  if (!s_->buf.empty()) s_->Flush();
  s_->delivery.end();
}

std::optional<Chunk> Pipe::Next(std::stop_token st) { return s_->out.recv(st); }

void Pipe::DeliverTo(Delivery d) {
  std::lock_guard lk(s_->m);
  s_->delivery = std::move(d);
}

std::stop_token Pipe::Done() const { return s_->stop.get_token(); }

void Pipe::Cancel() { s_->stop.request_stop(); }

std::int64_t Pipe::Max() const { return s_->max; }

}  // namespace pipeline

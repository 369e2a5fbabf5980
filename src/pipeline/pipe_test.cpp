#include "pipeline/pipe.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/chan.h"

namespace pipeline {
namespace {

using namespace std::chrono_literals;

// Drains a pipe on its own thread until the output closes.
std::future<std::vector<Chunk>> Drain(Pipe p) {
  return std::async(std::launch::async, [p]() mutable {
    std::vector<Chunk> got;
    while (auto c = p.Next()) got.push_back(std::move(*c));
    return got;
  });
}

// Next, but giving up after a while so a missing chunk fails the test
// instead of hanging it.
std::optional<Chunk> NextWithin(Pipe& p, std::chrono::milliseconds limit) {
  std::stop_source timeout;
  std::jthread timer([&](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, st, limit, [] { return false; })) timeout.request_stop();
  });
  return p.Next(timeout.get_token());
}

TEST(Pipe, GroupsItemsIntoChunksWithinTheLimit) {
  // An item is a list of value sizes; each value is filled with a letter
  // unique to its item so that order and grouping are both visible.
  struct Case {
    const char* name;
    std::int64_t maxKB;
    std::vector<std::vector<std::size_t>> items;
    std::vector<std::vector<std::size_t>> chunks;  // item indices per chunk
  } cases[] = {
      {"300-byte rows: three per chunk", 1, {{100, 200}, {300}, {300}, {300}, {300}, {300}, {300}},
       {{0, 1, 2}, {3, 4, 5}, {6}}},
      {"256-byte rows: four fill it exactly", 1, {{256}, {256}, {256}, {256}, {256}}, {{0, 1, 2, 3}, {4}}},
      {"exact fit then end: no empty chunk", 1, {{512}, {512}}, {{0, 1}}},
      {"oversized first row goes alone", 1, {{2000}, {100}, {100}}, {{0}, {1, 2}}},
      {"oversized row after others", 1, {{100}, {2000}, {100}}, {{0}, {1}, {2}}},
      {"no items, no chunk", 1, {}, {}},
      {"empty row joins the current chunk", 1, {{300}, {300}, {0, 0}, {300}, {300}}, {{0, 1, 2, 3}, {4}}},
      {"limit 0: every item alone", 0, {{5}, {1, 1}, {7}}, {{0}, {1}, {2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p(c.maxKB);
    auto got = Drain(p);
    std::vector<std::vector<std::string>> items;
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      std::vector<std::string> vals;
      for (auto n : c.items[i]) vals.emplace_back(n, static_cast<char>('a' + i));
      items.push_back(vals);
      std::vector<std::string_view> views(vals.begin(), vals.end());
      ASSERT_TRUE(p.Put(views));
    }
    p.CloseIn();

    std::vector<Chunk> want;
    for (const auto& idx : c.chunks) {
      Chunk ch;
      for (auto i : idx)
        for (const auto& v : items[i]) ch.push_back(v);
      want.push_back(ch);
    }
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(got.get(), want);
  }
}

// Empty and NULL values add nothing to the payload but two bytes each on
// the wire: a chunk of them closes before its message would pass what a
// receiver takes (gRPC's 4 MiB). A value larger than that still travels
// alone, as any item larger than the limit does.
TEST(Pipe, AChunkStaysUnderTheReceiversMessageLimit) {
  Pipe p(64);
  auto got = Drain(p);
  constexpr std::size_t kEmpty = 3'000'000;
  {
    auto batch = p.StartBatch();
    const std::string_view empty[] = {std::string_view()};
    for (std::size_t i = 0; i < kEmpty; ++i) ASSERT_TRUE(batch.Put(empty));
  }
  const std::string big(5 << 20, 'b');
  ASSERT_TRUE(p.Put({"a", "b"}));
  ASSERT_TRUE(p.Put({std::string_view(big)}));
  p.CloseIn();
  const auto chunks = got.get();
  std::size_t values = 0;
  for (std::size_t i = 0; i + 2 < chunks.size(); ++i) {
    EXPECT_LE(chunks[i].wire().size(), Pipe::kMaxWireBytes) << "chunk " << i;
    EXPECT_GT(chunks[i].wire().size(), Pipe::kMaxWireBytes - 16) << "chunk " << i << " closed early";
    values += chunks[i].size();
  }
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(values + chunks[chunks.size() - 2].size(), kEmpty + 2);
  EXPECT_EQ(chunks.back(), Chunk({big}));
}

TEST(Pipe, FullChunkIsHandedOverBeforeTheInputEnds) {
  Pipe p(1);
  const std::string row(256, 'x');
  std::atomic<int> accounted{0};
  std::jthread producer([&] {
    for (int i = 0; i < 4; ++i) {
      p.Put({row});
      ++accounted;
    }
  });
  auto c = NextWithin(p, 5s);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->size(), 4u);
  producer.join();
  EXPECT_EQ(accounted.load(), 4);
  p.CloseIn();
  EXPECT_FALSE(NextWithin(p, 5s).has_value());  // closed, nothing left
}

TEST(Pipe, CancelReleasesABlockedProducer) {
  Pipe p(1);
  const std::string row(1024, 'x');
  auto put = std::async(std::launch::async, [&] { return p.Put({row}); });  // fills a chunk; nobody takes it
  EXPECT_EQ(put.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(p.Done().stop_requested());
  p.Cancel();
  ASSERT_EQ(put.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(put.get());
  EXPECT_TRUE(p.Done().stop_requested());
  EXPECT_FALSE(p.Put({"more"}));  // later puts give up at once
  p.Cancel();                     // a second cancel is harmless
  p.CloseIn();                    // and closing does not wait for a consumer
  EXPECT_FALSE(NextWithin(p, 5s).has_value());
}

// A consumer that waits on other queues as well names a Delivery instead of
// calling Next: the same chunks and end, in order, under the same hand-off
// contract, and a cancel still releases the producer.
TEST(Pipe, DeliveryTakesChunksThenTheEndUnderTheSameHandOff) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled while a chunk waits" : "taken in turn");
    Pipe p(1);
    support::Chan<std::optional<Chunk>> consumer;  // nothing: the end
    p.DeliverTo({support::Sender<Chunk>([&](Chunk c, std::stop_token st) { return consumer.send(std::move(c), st); }),
                 [&] { consumer.send(std::nullopt); }});
    const std::string row(256, 'x');
    std::atomic<int> accounted{0};
    std::atomic<bool> putsReturned{false};
    auto producer = std::async(std::launch::async, [&] {
      bool ok = true;
      for (int i = 0; i < 5 && ok; ++i) {
        ok = p.Put({row});
        if (ok) ++accounted;
      }
      putsReturned = true;
      p.CloseIn();
      return ok;
    });
    // The fourth row fills the chunk: its put waits for the consumer.
    EXPECT_EQ(producer.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(accounted.load(), 3);
    std::vector<Chunk> got;
    if (cancel) {
      p.Cancel();
      // Let the put give up before anyone takes its chunk (a take that comes
      // first would count as taken).
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!putsReturned && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(putsReturned);
    }
    for (;;) {
      auto c = consumer.recv();
      ASSERT_TRUE(c.has_value());
      if (!*c) break;  // the end always arrives, cancelled or not
      got.push_back(std::move(**c));
    }
    ASSERT_EQ(producer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(producer.get(), !cancel);
    if (cancel) {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(accounted.load(), 3);
    } else {
      EXPECT_EQ(got, (std::vector<Chunk>{{row, row, row, row}, {row}}));
    }
  }
}

TEST(Pipe, CopiesShareQueuesAndCancellation) {
  Pipe original(1);
  Pipe producer = original;
  Pipe consumer = original;
  auto got = Drain(consumer);
  ASSERT_TRUE(producer.Put({"a", "b"}));
  ASSERT_TRUE(original.Put({"c"}));
  producer.CloseIn();
  EXPECT_FALSE(original.Put({"late"}));  // input closed for every copy
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<Chunk>{{"a", "b", "c"}}));

  Pipe other(1);
  Pipe copy = other;
  copy.Cancel();
  EXPECT_TRUE(other.Done().stop_requested());
}

}  // namespace
}  // namespace pipeline

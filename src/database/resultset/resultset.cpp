#include "database/resultset/resultset.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "support/memory_tuning.h"

namespace database {
namespace {
// Small values go into shared blocks. The first takes ordinary pages, as
// most results are small; once one is full the next come in huge-page
// sizes, which a large result fills with a fraction of the page faults.
// A value over a quarter of a block gets a block of its own, exactly its
// size, in ordinary pages: a huge page is all resident once touched, and a
// shared block left behind with room a value did not fit in wastes less
// than a quarter of it, or less than the large value that left it.
constexpr std::size_t kFirstBlockSize = std::size_t{1} << 20;
constexpr std::size_t kBlockSize = support::kHugePageSize;
constexpr std::size_t kOwnBlockAbove = kBlockSize / 4;
constexpr std::size_t kMaxPrefix = 10;
// What the sending phase of a large result allocates from the heap.
constexpr std::size_t kSendingHeap = std::size_t{1} << 20;

using detail::kPackable;
constexpr unsigned char kNotPackable = 0xff;

constexpr std::array<unsigned char, 256> kCode = [] {
  std::array<unsigned char, 256> t{};
  t.fill(kNotPackable);
  for (unsigned char i = 0; i < 16; ++i) t[static_cast<unsigned char>(kPackable[i])] = i;
  return t;
}();

// Packs v (two or more characters) into p; false, with p's bytes undefined,
// when a character is not packable.
bool Pack(std::string_view v, char* p) {
  const auto* s = reinterpret_cast<const unsigned char*>(v.data());
  const std::size_t n = v.size();
  std::size_t i = 0;
  for (; i + 1 < n; i += 2) {
    const unsigned hi = kCode[s[i]], lo = kCode[s[i + 1]];
    if ((hi | lo) > 15) return false;
    *p++ = static_cast<char>(hi << 4 | lo);
  }
  if (i < n) {
    // The odd last character fills the high half; the low half is unused.
    const unsigned hi = kCode[s[i]];
    if (hi > 15) return false;
    *p = static_cast<char>(hi << 4);
  }
  return true;
}

}  // namespace

char* ResultSet::Room(std::size_t size) {
  const std::size_t need = size + kMaxPrefix + kSpare;
  if (blocks_.empty() || blocks_.back().cap - blocks_.back().size < need) {
    // A result that needs a second block goes out as many chunks, built
    // (with gRPC's frames) in heap memory the process has not touched yet:
    // for a million rows, some 100 of the sending phase's 170 page faults,
    // each a costly exit on a virtual machine. Made resident in one call now,
    // while the database is still sending, they cost nothing there.
    if (blocks_.size() == 1) support::PrefaultHeap(kSendingHeap);
    // A value never straddles blocks.
    const bool own = need > kOwnBlockAbove;
    const bool afterFullShared = !blocks_.empty() && !blocks_.back().own;
    const std::size_t cap = own ? need : afterFullShared ? kBlockSize : kFirstBlockSize;
    blocks_.push_back(Block{support::AllocateBulk(cap), 0, cap, own});
  }
  return blocks_.back().data.get() + blocks_.back().size;
}

char* ResultSet::Header(char* p, std::size_t size, bool packed) {
  std::uint64_t n = static_cast<std::uint64_t>(size) << 1 | (packed ? 1 : 0);
  while (n >= 0x80) {
    *p++ = static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  *p++ = static_cast<char>(n);
  return p;
}

bool ResultSet::AppendPacked(std::string_view v) {
  if (v.size() < 2) return false;
  char* p = Room(v.size());
  // The header's size does not depend on the packed bit, so the value is
  // packed in place first and the header written once that succeeded.
  char* body = Header(p, v.size(), true);
  if (!Pack(v, body)) return false;
  Block& b = blocks_.back();
  b.size = static_cast<std::size_t>(body + (v.size() + 1) / 2 - b.data.get());
  valueBytes_ += v.size();
  return true;
}

void ResultSet::Append(std::string_view v) {
  if (!AppendPacked(v)) AppendPlain(v);
}

void ResultSet::AppendPlain(std::string_view v) {
  char* body = Header(Room(v.size()), v.size(), false);
  if (!v.empty()) std::memcpy(body, v.data(), v.size());
  Block& b = blocks_.back();
  b.size = static_cast<std::size_t>(body + v.size() - b.data.get());
  valueBytes_ += v.size();
}

std::string_view ResultSet::Cursor::Next(Scratch& scratch) {
  const Stored v = NextStored();
  if (!v.packed) return {v.data, v.size};
  char* const out = scratch.Get(v.size);
  Unpack(v.data, v.size, out);
  return {out, v.size};
}

std::vector<std::vector<std::string>> ResultSet::ToVectors() const {
  std::vector<std::vector<std::string>> out;
  out.reserve(rows_);
  ForEachRow([&](std::span<const std::string_view> row) {
    out.emplace_back(row.begin(), row.end());
    return true;
  });
  return out;
}

}  // namespace database

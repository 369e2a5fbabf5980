#include "database/resultset.h"

#include <algorithm>
#include <cstring>

namespace database {
namespace {
// Large enough that block bookkeeping is negligible, small enough that the
// unused tail of the last block does not matter.
constexpr std::size_t kBlockSize = 1 << 20;
constexpr std::size_t kMaxPrefix = 10;
}  // namespace

void ResultSet::Append(std::string_view v) {
  const std::size_t need = v.size() + kMaxPrefix;
  if (blocks_.empty() || blocks_.back().cap - blocks_.back().size < need) {
    // A value never straddles blocks; a huge value gets a block of its own.
    const std::size_t cap = std::max(kBlockSize, need);
    blocks_.push_back(Block{std::unique_ptr<char[]>(new char[cap]), 0, cap});
  }
  Block& b = blocks_.back();
  char* p = b.data.get() + b.size;
  std::uint64_t n = v.size();
  while (n >= 0x80) {
    *p++ = static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  *p++ = static_cast<char>(n);
  if (!v.empty()) std::memcpy(p, v.data(), v.size());
  p += v.size();
  b.size = static_cast<std::size_t>(p - b.data.get());
  valueBytes_ += v.size();
}

std::string_view ResultSet::Cursor::Next() {
  while (pos >= rs->blocks_[block].size) {
    ++block;
    pos = 0;
  }
  const char* base = rs->blocks_[block].data.get();
  std::uint64_t n = 0;
  int shift = 0;
  for (;;) {
    const auto c = static_cast<unsigned char>(base[pos++]);
    n |= static_cast<std::uint64_t>(c & 0x7f) << shift;
    if (c < 0x80) break;
    shift += 7;
  }
  std::string_view v(base + pos, static_cast<std::size_t>(n));
  pos += static_cast<std::size_t>(n);
  return v;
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

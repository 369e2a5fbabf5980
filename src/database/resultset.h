#pragma once
// A query's rows held compactly: every value is stored once in large byte
// blocks as a header (LEB128) followed by its bytes. No per-value allocation
// and no offset table, so a million small values cost little more than their
// bytes. Rows are read back in order only, which is all the streaming needs.
//
// A whole result is held before its first row is sent, so its size is the
// request's memory. Numbers, dates and times are most of a typical result
// and use only sixteen characters (digits and "-.:+TZ"): such a value is
// stored two characters to a byte. The header says which form follows:
// (length << 1) | packed, the length counted in characters.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace database {

class ResultSet {
 public:
  ResultSet() = default;
  explicit ResultSet(std::size_t columns) : columns_(columns) {}
  ResultSet(ResultSet&&) noexcept = default;
  ResultSet& operator=(ResultSet&&) noexcept = default;

  std::size_t Columns() const { return columns_; }
  std::size_t Rows() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  // Bytes of the values themselves (what a chunk's payload counts).
  std::uint64_t ValueBytes() const { return valueBytes_; }
  // Bytes used to store them, headers included.
  std::uint64_t StoredBytes() const {
    std::uint64_t n = 0;
    for (const auto& b : blocks_) n += b.size;
    return n;
  }

  // Appends one value of the current row; after Columns() values call EndRow.
  void Append(std::string_view v);
  // Appends v only if it can be packed (two or more characters, all of the
  // sixteen); false, with nothing appended, otherwise. Such a value is ASCII.
  bool AppendPacked(std::string_view v);
  // Appends v as it is, without trying to pack it.
  void AppendPlain(std::string_view v);
  void EndRow() { ++rows_; }

  // Calls f(std::span<const std::string_view>) for each row in order until it
  // returns false. The views point into this result set.
  template <class F>
  void ForEachRow(F&& f) const {
    std::vector<std::string_view> row(columns_);
    std::vector<Scratch> unpacked(columns_);  // a packed value's characters, per column
    Cursor c{this};
    for (std::size_t r = 0; r < rows_; ++r) {
      for (std::size_t i = 0; i < columns_; ++i) row[i] = c.Next(unpacked[i]);
      if (!f(std::span<const std::string_view>(row))) return;
    }
  }

  // Copies of the rows, for tests and small results.
  std::vector<std::vector<std::string>> ToVectors() const;

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;  // bytes used
    std::size_t cap = 0;
  };
  // Room for one unpacked value: grows when needed, never shrinks, and is
  // not cleared first.
  struct Scratch {
    std::unique_ptr<char[]> data;
    std::size_t cap = 0;
    char* Get(std::size_t n) {
      if (n > cap) {
        cap = std::max(n, 2 * cap);
        data.reset(new char[cap]);
      }
      return data.get();
    }
  };
  struct Cursor {
    const ResultSet* rs;
    std::size_t block = 0;
    std::size_t pos = 0;
    // The next value: a view into the block, or into `scratch` for a packed one.
    std::string_view Next(Scratch& scratch);
  };

  // Room for a value of `size` bytes and its header at the end of the last block.
  char* Room(std::size_t size);
  // Writes the header at p; returns where the value's bytes go.
  static char* Header(char* p, std::size_t size, bool packed);

  std::size_t columns_ = 0;
  std::size_t rows_ = 0;
  std::uint64_t valueBytes_ = 0;
  std::vector<Block> blocks_;
};

}  // namespace database

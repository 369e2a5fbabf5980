#pragma once
// A query's rows held compactly: every value is stored once in large byte
// blocks as a length prefix (LEB128) followed by its bytes. No per-value
// allocation and no offset table, so a million small values cost little more
// than their bytes. Rows are read back in order only, which is all the
// streaming needs.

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

  // Appends one value of the current row; after Columns() values call EndRow.
  void Append(std::string_view v);
  void EndRow() { ++rows_; }

  // Calls f(std::span<const std::string_view>) for each row in order until it
  // returns false. The views point into this result set.
  template <class F>
  void ForEachRow(F&& f) const {
    std::vector<std::string_view> row(columns_);
    Cursor c{this};
    for (std::size_t r = 0; r < rows_; ++r) {
      for (auto& v : row) v = c.Next();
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
  struct Cursor {
    const ResultSet* rs;
    std::size_t block = 0;
    std::size_t pos = 0;
    std::string_view Next();
  };

  std::size_t columns_ = 0;
  std::size_t rows_ = 0;
  std::uint64_t valueBytes_ = 0;
  std::vector<Block> blocks_;
};

}  // namespace database

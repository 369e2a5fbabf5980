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
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/bulk_memory.h"

namespace database {
namespace detail {

// The characters a packed value may hold, by their four-bit code.
inline constexpr char kPackable[] = "0123456789-.:+TZ";
static_assert(sizeof kPackable == 17);

// Both characters of each packed byte as a 16-bit word, the first in the
// low byte: stored whole, they land in memory in order on a little-endian
// machine.
static_assert(std::endian::native == std::endian::little);
inline constexpr std::array<std::uint16_t, 256> kPair16 = [] {
  std::array<std::uint16_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    t[static_cast<std::size_t>(b)] = static_cast<std::uint16_t>(
        static_cast<unsigned char>(kPackable[b >> 4]) | static_cast<unsigned char>(kPackable[b & 15]) << 8);
  }
  return t;
}();

}  // namespace detail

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
  // returns false. The views are valid until f returns: a plain value's
  // points into this result set, a packed one's into a buffer of its
  // column that the next row overwrites.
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
    support::BulkBlock data;
    std::size_t size = 0;  // bytes used
    std::size_t cap = 0;
    bool own = false;  // holds one large value, and nothing after it
  };
  // Room for one unpacked value: grows when needed, never shrinks, and is
  // not cleared first.
  struct Scratch {
    std::unique_ptr<char[]> data;
    std::size_t cap = 0;
    // Room for n characters and Unpack's spill after them.
    char* Get(std::size_t n) {
      n += kUnpackSlack;
      if (n > cap) {
        cap = std::max(n, 2 * cap);
        data.reset(new char[cap]);
      }
      return data.get();
    }
  };
  // A value as stored: its bytes, or its packed form.
  struct Stored {
    const char* data;
    std::size_t size;  // in characters
    bool packed;
  };
  struct Cursor {
    const ResultSet* rs;
    std::size_t block = 0;
    std::size_t pos = 0;
    // The next value: a view into the block, or into `scratch` for a packed one.
    std::string_view Next(Scratch& scratch);
    Stored NextStored() {
      while (pos >= rs->blocks_[block].size) {
        ++block;
        pos = 0;
      }
      return ReadStored(rs->blocks_[block].data.get(), pos);
    }
  };
  // The value whose header is at base[pos]; pos moves past it. The common
  // one-byte header is read without the loop.
  static Stored ReadStored(const char* base, std::size_t& pos) {
    std::uint64_t header = static_cast<unsigned char>(base[pos++]);
    if (header >= 0x80) {
      header &= 0x7f;
      for (int shift = 7;; shift += 7) {
        const auto c = static_cast<unsigned char>(base[pos++]);
        header |= static_cast<std::uint64_t>(c & 0x7f) << shift;
        if (c < 0x80) break;
      }
    }
    const auto size = static_cast<std::size_t>(header >> 1);
    const bool packed = (header & 1) != 0;
    const Stored v{base + pos, size, packed};
    pos += packed ? (size + 1) / 2 : size;
    return v;
  }
  // Writes the `size` characters packed at `in` to `out`, four packed bytes
  // (eight characters) a step, writing whole steps: it reads up to three
  // bytes past the value (a block keeps kSpare after it) and writes up to
  // seven characters past it (the chunk's slack, a scratch's kUnpackSlack).
  static void Unpack(const char* in, std::size_t size, char* out) {
    const auto* b = reinterpret_cast<const unsigned char*>(in);
    const std::size_t bytes = (size + 1) / 2;
    for (std::size_t j = 0; j < bytes; j += 4) {
      const std::uint64_t w = std::uint64_t{detail::kPair16[b[j]]} | std::uint64_t{detail::kPair16[b[j + 1]]} << 16 |
                              std::uint64_t{detail::kPair16[b[j + 2]]} << 32 |
                              std::uint64_t{detail::kPair16[b[j + 3]]} << 48;
      std::memcpy(out + 2 * j, &w, 8);
    }
  }
  static constexpr std::size_t kUnpackSlack = 7;

  // A value shorter than this has a one-byte header, here and on the wire.
  static constexpr std::size_t kShortBelow = 64;
  // Bytes a block keeps after its last value: writing a short value in
  // whole steps reads up to this much past it.
  static constexpr std::size_t kSpare = 15;
  // Room for a value of `size` bytes and its header at the end of the last
  // block, with kSpare after it.
  char* Room(std::size_t size);
  // Writes the header at p; returns where the value's bytes go.
  static char* Header(char* p, std::size_t size, bool packed);

  std::size_t columns_ = 0;
  std::size_t rows_ = 0;
  std::uint64_t valueBytes_ = 0;
  std::vector<Block> blocks_;

 public:
  // Reads the rows in order and writes each one straight where it goes:
  // a packed value is unpacked into its destination, with no copy between.
  class RowReader {
   public:
    bool Done() const { return row_ == rs_->rows_; }
    // Appends rows to `out`, in order, until the payload they add reaches
    // `below`, or the bytes they add to `out` reach `belowWire` (the row
    // that reaches either is written too), or the rows run out; sets `last`
    // to out's mark before the last row written and returns the rows
    // written (pipeline::Pipe::Batch::PutRun's writer). `out` takes
    // values in bulk as pipeline::Chunk does (Room, Header, Appended, mark,
    // kTag, kMaxHeader).
    //
    // A million rows go out this way after the database has closed, with
    // nothing else to do meanwhile, so a run of rows is one loop with the
    // cursor and the chunk's end in registers (a call per row, and stores
    // through a char pointer, would reload them). Most values are short:
    // their one-byte header says so, and they are written in whole steps
    // of 16 bytes or 8 characters into the slack that the block and the
    // chunk keep after them.
    template <class Out>
    std::size_t WriteRows(Out& out, std::int64_t below, std::int64_t belowWire, typename Out::Mark& last) {
      // What a short value takes in the chunk, with its last step's spill.
      constexpr std::size_t kShortRoom = 2 + kShortBelow + kSpare;
      // A long value's header, and the characters an unpacked value's last
      // step writes past it.
      constexpr std::size_t kSlack = Out::kMaxHeader + 7;
      const Block* const blocks = rs_->blocks_.data();
      const std::size_t columns = rs_->columns_, rows = rs_->rows_;
      std::size_t block = c_.block, pos = c_.pos;
      const bool any = !rs_->blocks_.empty();  // a row of no columns holds nothing
      const char* base = any ? blocks[block].data.get() : nullptr;
      std::size_t used = any ? blocks[block].size : 0;
      char* end = nullptr;
      char* o = out.Room(kShortRoom, end);
      std::size_t values = 0, payload = 0;  // written since out last heard
      std::size_t written = 0;
      std::uint64_t added = 0;
      std::uint64_t wire = 0;  // bytes written to `out` in this run
      while (row_ < rows) {
        out.Appended(o, values, payload);
        values = payload = 0;
        last = out.mark();
        std::size_t rowPayload = 0;
        for (std::size_t i = 0; i < columns; ++i) {
          while (pos >= used) {
            ++block;
            pos = 0;
            base = blocks[block].data.get();
            used = blocks[block].size;
          }
          const auto [in, size, packed] = ReadStored(base, pos);
          if (size < kShortBelow && static_cast<std::size_t>(end - o) >= kShortRoom) {
            o[0] = Out::kTag;
            o[1] = static_cast<char>(size);
            if (packed) {
              Unpack(in, size, o + 2);
            } else {
              for (std::size_t k = 0; k < size; k += 16) std::memcpy(o + 2 + k, in + k, 16);
            }
            o += 2 + size;
            wire += 2 + size;
          } else {
            if (static_cast<std::size_t>(end - o) < size + kSlack) {
              out.Appended(o, values, payload);
              values = payload = 0;
              o = out.Room(std::max(size + kSlack, kShortRoom), end);
            }
            const char* const header = o;
            o = Out::Header(o, size);
            wire += static_cast<std::size_t>(o - header) + size;
            if (packed) {
              Unpack(in, size, o);
            } else if (size) {
              std::memcpy(o, in, size);
            }
            o += size;
          }
          ++values;
          payload += size;
          rowPayload += size;
        }
        ++row_;
        ++written;
        added += rowPayload;
        if (static_cast<std::int64_t>(added) >= below || static_cast<std::int64_t>(wire) >= belowWire) break;
      }
      out.Appended(o, values, payload);
      c_.block = block;
      c_.pos = pos;
      return written;
    }
    // Appends the next row's values to `out` and moves past it.
    template <class Out>
    void WriteRow(Out& out) {
      typename Out::Mark last;
      WriteRows(out, 0, 0, last);
    }

   private:
    friend class ResultSet;
    explicit RowReader(const ResultSet* rs) : rs_(rs), c_{rs} {}
    const ResultSet* rs_;
    Cursor c_;
    std::size_t row_ = 0;
  };
  RowReader Read() const { return RowReader(this); }
};

}  // namespace database

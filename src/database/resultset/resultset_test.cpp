#include "database/resultset/resultset.h"

#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "database/resultset/chunks_for_tests.h"
#include "pipeline/chunk.h"

namespace database {
namespace {

// What the streaming sends: every row's values, written straight into a
// chunk (a packed value unpacked in place).
std::vector<std::string> Written(const ResultSet& rs) {
  pipeline::Chunk c;
  for (auto r = rs.Read(); !r.Done();) r.WriteRow(c);
  return {c.begin(), c.end()};
}

std::vector<std::string> Flat(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.insert(out.end(), row.begin(), row.end());
  return out;
}

TEST(ResultSet, RowsComeBackInOrderAcrossBlocks) {
  ResultSet rs(3);
  const std::string big(3 << 20, 'x');  // larger than one block
  for (int r = 0; r < 50000; ++r) {
    rs.Append(std::to_string(r));
    rs.Append(r == 7 ? std::string_view(big) : std::string_view());
    rs.Append(std::string(static_cast<std::size_t>(r % 200), 'y'));
    rs.EndRow();
  }
  ASSERT_EQ(rs.Rows(), 50000u);
  int r = 0;
  rs.ForEachRow([&](std::span<const std::string_view> row) {
    EXPECT_EQ(row.size(), 3u);
    EXPECT_EQ(row[0], std::to_string(r));
    EXPECT_EQ(row[1].size(), r == 7 ? big.size() : 0u);
    EXPECT_EQ(row[2], std::string(static_cast<std::size_t>(r % 200), 'y'));
    return ++r < 50000 && !::testing::Test::HasFailure();
  });
  EXPECT_EQ(r, 50000);
}

// Values made of digits and "-.:+TZ" are stored two characters to a byte;
// every value must still come back exactly as it went in.
TEST(ResultSet, PackedAndPlainValuesComeBackExactly) {
  const std::string allPackable = "0123456789-.:+TZ";
  const std::vector<std::string> values = {
      "", "7", "-", "42", "-1", "123", "12.30", "2024-02-29T00:00:00Z", "23:59:59+05:30", allPackable,
      std::string(63, '9'), std::string(64, '9'), std::string(65, '9'),  // the header grows at 64
      std::string(127, '1'), std::string(128, '1'),
      "12a", "a12", "1 2", "1e+06", "12/3", "1,5", "t", "0x1F", std::string("1\0", 3),
      std::string("12\xff", 3), "Zoë ✓", std::string(200, 'x'),
      std::string(100, '5') + "!",  // fails only at its last character
  };
  ResultSet rs(1);
  for (const auto& v : values) {
    rs.Append(v);
    rs.EndRow();
  }
  std::vector<std::string> back;
  for (const auto& row : rs.ToVectors()) back.push_back(row.at(0));
  EXPECT_EQ(back, values);
  EXPECT_EQ(Written(rs), values);
}

TEST(ResultSet, RandomValuesRoundTripAcrossBlocks) {
  // Mostly packable characters with an occasional other byte, odd and even
  // lengths, a few large enough to need blocks of their own.
  std::mt19937 rng(20261217);
  const std::string pool = "0123456789-.:+TZ0123456789a \xff";
  std::vector<std::vector<std::string>> rows;
  ResultSet rs(4);
  for (int r = 0; r < 20000; ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < 4; ++c) {
      std::size_t len = rng() % 24;
      if (rng() % 5000 == 0) len = (1 << 20) + rng() % 7;
      std::string v(len, '0');
      const bool packable = rng() % 2;
      for (auto& ch : v) ch = pool[rng() % (packable ? 16 : pool.size())];
      rs.Append(v);
      row.push_back(std::move(v));
    }
    rs.EndRow();
    rows.push_back(std::move(row));
  }
  EXPECT_EQ(rs.ToVectors(), rows);
  EXPECT_EQ(Written(rs), Flat(rows));
}

TEST(ResultSet, RunsOfRowsMakeTheChunksThatRowByRowPutsMake) {
  struct Case {
    const char* name;
    std::vector<std::string> (*row)(int r);
  };
  const Case cases[] = {
      // Rows of 256 payload bytes fill a 1 KiB chunk exactly; an empty row
      // after such a fill belongs to the next chunk.
      {"exact fills",
       [](int r) {
         if (r % 5 == 4) return std::vector<std::string>{"", ""};
         return std::vector<std::string>{std::to_string(1000 + r), std::string(252, 'f')};
       }},
      // Short numbers, empty values, a row now and then larger than the
      // limit (it travels alone), and texts on both sides of the short
      // values' 64 characters.
      {"mixed",
       [](int r) {
         return std::vector<std::string>{
             std::to_string(r * 7919 - 5000), r % 11 == 0 ? "" : std::string(static_cast<std::size_t>(r % 97), 'x'),
             r % 400 == 3 ? std::string(2500 + r % 3, 'b') : std::string(static_cast<std::size_t>(r % 70), 'y')};
       }},
  };
  for (const auto& c : cases) {
    ResultSet rs(c.row(0).size());
    for (int r = 0; r < 3000; ++r) {
      for (const auto& v : c.row(r)) rs.Append(v);
      rs.EndRow();
    }
    for (const std::int64_t kb : {0, 1, 2, 64}) {
      const auto byRow = testkit::ChunksOf(rs, kb, false);
      ASSERT_GT(byRow.size(), 1u) << c.name << " " << kb;
      EXPECT_EQ(testkit::ChunksOf(rs, kb, true), byRow) << c.name << ", limit " << kb << " KiB";
    }
  }
}

// Rows of empty values (NULL, '') count nothing towards the chunk's
// payload: their chunks close at the receiver's message limit, alike in
// runs and row by row.
TEST(ResultSet, RowsOfEmptyValuesCloseTheirChunksAtTheMessageLimit) {
  ResultSet rs(2);
  for (int r = 0; r < 1'500'000; ++r) {
    rs.Append("");
    rs.Append(r % 100'000 == 7 ? "x" : "");
    rs.EndRow();
  }
  const auto byRow = testkit::ChunksOf(rs, 64, false);
  ASSERT_GT(byRow.size(), 1u);
  for (const auto& c : byRow) EXPECT_LE(c.size(), pipeline::Pipe::kMaxWireBytes);
  EXPECT_EQ(testkit::ChunksOf(rs, 64, true), byRow);
}

TEST(ResultSet, AppendPackedTakesOnlyWhatItCanPack) {
  struct Case {
    std::string v;
    bool packed;
  };
  const Case cases[] = {{"12", true}, {"-0.5", true}, {"2024-02-29T00:00:00Z", true}, {"", false}, {"7", false},
                        {"1a", false}, {"a1", false}, {"12 ", false}, {"Zoë", false}};
  ResultSet rs(1);
  std::vector<std::vector<std::string>> want;
  for (const auto& c : cases) {
    const auto before = rs.StoredBytes();
    EXPECT_EQ(rs.AppendPacked(c.v), c.packed) << c.v;
    if (!c.packed) {
      EXPECT_EQ(rs.StoredBytes(), before) << c.v;  // nothing appended
      rs.Append(c.v);
    }
    rs.EndRow();
    want.push_back({c.v});
  }
  EXPECT_EQ(rs.ToVectors(), want);
}

TEST(ResultSet, NumbersTakeAboutHalfTheirBytes) {
  ResultSet numbers(1), words(1);
  for (int r = 0; r < 100000; ++r) {
    numbers.Append(std::to_string(1000000 + r));  // seven characters
    words.Append("abcdefg");
  }
  EXPECT_EQ(numbers.ValueBytes(), 700000u);
  EXPECT_EQ(numbers.StoredBytes(), 100000u * (1 + 4));
  EXPECT_EQ(words.StoredBytes(), 100000u * (1 + 7));
}

// The process's resident bytes (/proc/self/statm).
long ResidentBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Memory a result holds stays close to its bytes whatever the values'
// sizes: a huge page is all resident once touched, so large values must
// not each leave most of one empty.
TEST(ResultSet, ResidentMemoryStaysCloseToTheBytesHeld) {
  struct Case {
    const char* name;
    std::size_t small, large;  // per row: a small value, then a large one
  };
  const Case cases[] = {
      {"just over a megabyte each", 0, (1 << 20) + 4096},
      {"just over two megabytes each", 0, (2 << 20) + 4096},
      {"a blob of 600 KiB after a short text", 100, 600 << 10},
      {"small values only", 40, 0},
  };
  for (const auto& c : cases) {
    const std::string small(c.small, 'y'), large(c.large, 'x');
    const long before = ResidentBytes();
    ResultSet rs(2);
    while (rs.ValueBytes() < (48u << 20)) {
      rs.Append(small);
      rs.Append(large);
      rs.EndRow();
    }
    const double grown = static_cast<double>(ResidentBytes() - before);
    EXPECT_LT(grown, 1.3 * static_cast<double>(rs.StoredBytes())) << c.name;
  }
}

}  // namespace
}  // namespace database

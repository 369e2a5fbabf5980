// The result set over arbitrary values: every value comes back byte for
// byte, in order, whichever form (packed or plain) it was stored in, read
// row by row or written row by row into a chunk as it travels; and runs of
// rows make the same chunks in a pipe as row-by-row puts. The input's first
// byte picks the column count and the pipe's limit; 0x01 separates the
// values.

#include <string>
#include <string_view>
#include <vector>

#include "database/resultset/resultset.h"
#include "database/resultset/chunks_for_tests.h"
#include "pipeline/chunk.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t columns = data[0] % 8 + 1;
  std::string_view rest = fuzz::Text(data + 1, size - 1);
  std::vector<std::string> values;
  for (;;) {
    const auto at = rest.find('\x01');
    values.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  while (values.size() % columns != 0) values.emplace_back();

  database::ResultSet rs(columns);
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    rs.Append(values[i]);
    bytes += values[i].size();
    if ((i + 1) % columns == 0) rs.EndRow();
  }
  FUZZ_CHECK(rs.Rows() == values.size() / columns, "row count");
  FUZZ_CHECK(rs.ValueBytes() == bytes, "value bytes");
  FUZZ_CHECK(rs.StoredBytes() <= bytes + 10 * values.size(), "stored size");

  std::size_t next = 0;
  rs.ForEachRow([&](std::span<const std::string_view> row) {
    FUZZ_CHECK(row.size() == columns, "row width");
    for (const auto v : row) FUZZ_CHECK(v == values[next++], "value changed");
    return true;
  });
  FUZZ_CHECK(next == values.size(), "values lost");

  pipeline::Chunk chunk;
  for (auto r = rs.Read(); !r.Done();) r.WriteRow(chunk);
  FUZZ_CHECK(chunk.size() == values.size() && chunk.bytes() == bytes, "chunk count");
  next = 0;
  for (const auto v : chunk) FUZZ_CHECK(next < values.size() && v == values[next++], "written value changed");
  FUZZ_CHECK(next == values.size(), "written values lost");

  const std::int64_t limitKB = data[0] / 8 % 3;  // 0 (every row alone), 1 or 2 KiB
  FUZZ_CHECK(testkit::ChunksOf(rs, limitKB, true) == testkit::ChunksOf(rs, limitKB, false),
             "runs made other chunks");
  return 0;
}

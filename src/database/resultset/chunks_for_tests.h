#pragma once
// For the result set's tests and its fuzz target: the chunks a pipe makes of
// a result's rows, written in runs as the driver sends them, or put one row
// at a time. Both must come out the same.

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "database/resultset/resultset.h"
#include "pipeline/chunk.h"
#include "pipeline/pipe.h"
#include "support/chan.h"

namespace testkit {

// Each chunk's bytes, in order, from a pipe of `limitKB`.
inline std::vector<std::string> ChunksOf(const database::ResultSet& rs, std::int64_t limitKB, bool runs) {
  pipeline::Pipe pipe(limitKB);
  std::vector<std::string> out;
  pipe.DeliverTo({support::Sender<pipeline::Chunk>([&out](pipeline::Chunk c, std::stop_token) {
                    out.emplace_back(c.wire());
                    return true;
                  }),
                  [] {}});
  {
    auto batch = pipe.StartBatch();
    if (runs) {
      for (auto r = rs.Read(); !r.Done();) {
        batch.PutRun([&r](pipeline::Chunk& c, std::int64_t below, std::int64_t belowWire, pipeline::Chunk::Mark& last) {
          return r.WriteRows(c, below, belowWire, last);
        });
      }
    } else {
      rs.ForEachRow([&batch](std::span<const std::string_view> row) { return batch.Put(row); });
    }
  }
  pipe.CloseIn();
  return out;
}

}  // namespace testkit

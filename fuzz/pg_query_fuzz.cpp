// The reader of a PostgreSQL query answer (QueryStream, pg_query.h):
// arbitrary server bytes, cut into arbitrary pieces (cut_stream.h).
// Checked: no read outside the bytes received, the rows, the failure and
// the bytes the client writes back do not depend on the cutting, and a
// finished answer leaves nothing half read.

#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "cut_stream.h"
#include "database/postgres/answer.h"

namespace {

class Pieces : public database::pg::Transport {
 public:
  explicit Pieces(const CutStream& in) {
    in.Feed([&](const std::uint8_t* p, std::size_t n) {
      pieces_.emplace_back(reinterpret_cast<const char*>(p), n);
      return true;
    });
  }
  support::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (next_ == pieces_.size()) return std::size_t{0};
    std::string& piece = pieces_[next_];
    const std::size_t k = std::min(n, piece.size());
    piece.copy(buf, k);
    piece.erase(0, k);
    if (piece.empty()) ++next_;
    return k;
  }
  support::Error Write(std::string_view bytes) override {
    written += bytes;
    return {};
  }
  std::string written;

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

struct Outcome {
  std::string text;  // columns, rows and failures, written out
  std::string written;
  bool operator==(const Outcome&) const = default;
};

Outcome Run(const CutStream& in) {
  Pieces t(in);
  database::pg::QueryStream q(t);
  Outcome o;
  auto started = q.Start("SELECT 1");
  if (!started) {
    o.text = "fail:" + started.error().message();
  } else if (*started) {
    for (const auto& c : q.columns()) o.text += c.name + "/" + c.typeName + ";";
    while (q.NextRow()) {
      o.text += "\n";
      for (std::size_t i = 0; i < q.columns().size(); ++i) {
        const auto v = q.Value(i);
        o.text += v ? "[" + std::string(*v) + "]" : "null";
      }
    }
    if (q.err()) o.text += "\nfail:" + q.err().message();
    FUZZ_CHECK(!q.NextRow(), "a row after the end");
  }
  o.written = t.written;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CutStream in = CutStream::From(data, size);
  if (!in.data) return 0;
  const Outcome cut = Run(in);
  in.pieces.clear();
  FUZZ_CHECK(cut == Run(in), "the outcome depends on the cutting");
  return 0;
}

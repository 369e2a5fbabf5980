// The query answer's reader against a server's bytes written out here,
// delivered in pieces of any size.

#include "database/postgres/answer.h"


#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace database::pg {
namespace {

using ::testing::HasSubstr;

// The length field counts its own four bytes and the body but not the type byte, high byte first.
// Msg('Z', "I") is therefore 'Z', 00 00 00 05, 'I', and a message with an empty body carries
// length 4.
std::string Msg(char type, const std::string& body) {
  std::string m(1, type);
  const auto n = static_cast<std::uint32_t>(body.size() + 4);
  for (int shift = 24; shift >= 0; shift -= 8) m.push_back(static_cast<char>((n >> shift) & 0xff));
  return m + body;
}
// Two bytes, high byte first; a negative value keeps its two's complement form, so I16(-1) gives
// ff ff.
std::string I16(int v) { return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)}; }
// The value goes through an unsigned type so that shifting a negative one brings in no sign bits:
// I32(-1) gives ff ff ff ff, the length that marks NULL in a row.
std::string I32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<char>(u >> 24), static_cast<char>((u >> 16) & 0xff), static_cast<char>((u >> 8) & 0xff),
          static_cast<char>(u & 0xff)};
}
// The terminator is built as a one-character string because appending the literal "\0" would add
// nothing: it reads as an empty C string.
std::string Cstr(const std::string& s) { return s + std::string(1, '\0'); }

// Columns "a" (int4) and "b" (text).
std::string RowDescription() {
  // The column count comes first. Each column is then its name and six numbers, of which the
  // fourth is the type's OID: 23 for int4, 25 for text.
  std::string b = I16(2);
  b += Cstr("a") + I32(0) + I16(0) + I32(23) + I16(4) + I32(-1) + I16(0);
  b += Cstr("b") + I32(0) + I16(0) + I32(25) + I16(-1) + I32(-1) + I16(0);
  return Msg('T', b);
}
std::string DataRow(const std::vector<const char*>& values) {
  std::string b = I16(static_cast<int>(values.size()));
  // A null pointer becomes length -1 with no bytes after it, while "" becomes length 0, so the
  // tests can tell NULL from an empty value.
  for (const char* v : values) b += v ? I32(static_cast<std::int32_t>(std::string(v).size())) + v : I32(-1);
  return Msg('D', b);
}
// Each field is a code letter directly followed by its text and a zero byte; one more zero byte
// ends the list. The expected error texts combine the S, M and C fields.
std::string Error(const std::string& message) {
  return Msg('E', Cstr("SERROR") + Cstr("VERROR") + Cstr("C22012") + Cstr("M" + message) + std::string(1, '\0'));
}
const std::string kReady = Msg('Z', "I");

// The server's side: what it sends, in pieces of at most `piece` bytes;
// what the client wrote.
class Scripted : public Transport {
 public:
  Scripted(std::string answer, std::size_t piece) : answer_(std::move(answer)), piece_(piece) {}
  support::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Once the whole answer has been handed out the minimum is 0, which is how a Transport reports
    // a closed connection. A piece size of 0 would look the same, so it must be at least 1.
    const std::size_t k = std::min({n, piece_, answer_.size() - at_});
    std::copy_n(answer_.data() + at_, k, buf);
    at_ += k;
    return k;
  }
  support::Error Write(std::string_view bytes) override {
    written += bytes;
    return {};
  }
  bool AllRead() const { return at_ == answer_.size(); }
  std::string written;

 private:
  std::string answer_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

struct Read {
  std::vector<std::vector<std::string>> rows;
  std::string error;
};

// Drains the result set. An empty error means that the rows ended normally.
Read ReadAll(QueryStream& q) {
  Read r;
  while (q.NextRow()) {
    std::vector<std::string> row;
    // Values are copied because the views last only until the next NextRow. NULL is written as
    // "<null>" to keep it apart from an empty string.
    for (std::size_t i = 0; i < q.columns().size(); ++i) row.push_back(q.Value(i) ? std::string(*q.Value(i)) : "<null>");
    r.rows.push_back(row);
  }
  if (q.err()) r.error = q.err().message();
  return r;
}

TEST(QueryStream, ReadsTheSameAnswerInPiecesOfAnySize) {
  const std::string big(300 * 1024, 'x');  // larger than the reading buffer
  const std::string answer = Msg('S', Cstr("TimeZone") + Cstr("UTC")) + RowDescription() +
                             DataRow({"1", "one"}) + Msg('N', Cstr("SNOTICE") + Cstr("Mhi") + std::string(1, '\0')) +
                             DataRow({nullptr, ""}) + DataRow({"3", big.c_str()}) + Msg('C', Cstr("SELECT 3")) +
                             // A later result set: read and dropped.
                             RowDescription() + DataRow({"9", "nine"}) + Msg('C', Cstr("SELECT 1")) + kReady;
  // One byte at a time splits every header and value; the full size lets a single read bring in
  // many messages at once.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, answer.size()}) {
    Scripted t(answer, piece);
    QueryStream q(t);
    auto started = q.Start("SELECT a, b FROM t");
    ASSERT_TRUE(started.has_value()) << started.error().message();
    ASSERT_TRUE(*started);
    ASSERT_EQ(q.columns().size(), 2u);
    EXPECT_EQ(q.columns()[0].name, "a");
    EXPECT_EQ(q.columns()[1].typeName, "TEXT");
    const auto r = ReadAll(q);
    EXPECT_EQ(r.error, "") << piece;
    EXPECT_EQ(r.rows, (std::vector<std::vector<std::string>>{{"1", "one"}, {"<null>", ""}, {"3", big}})) << piece;
    EXPECT_TRUE(t.AllRead()) << "the rest of the answer is read up to ReadyForQuery, pieces of " << piece;
    EXPECT_EQ(t.written, Msg('Q', Cstr("SELECT a, b FROM t")));
  }
}

TEST(QueryStream, StatementsWithoutRowsAndFailures) {
  // In the case of an update followed by a result set, Start still reports no columns, because
  // only the first result counts.
  const struct {
    const char* what;
    std::string answer;
    bool columns;
    std::string failure;  // of Start
  } cases[] = {
      {"update", Msg('C', Cstr("UPDATE 2")) + kReady, false, ""},
      {"empty text", Msg('I', "") + kReady, false, ""},
      {"failing statement", Error("division by zero") + kReady, false,
       "ERROR: division by zero (SQLSTATE 22012)"},
      {"update, then a result set", Msg('C', Cstr("UPDATE 1")) + RowDescription() + Msg('C', Cstr("SELECT 0")) + kReady,
       false, ""},
      {"copy out", Msg('H', std::string(1, '\0') + I16(0)) + Msg('d', "1\n") + Msg('c', "") + Msg('C', Cstr("COPY 1")) +
           kReady, false, "COPY to the client is not supported"},
      {"closed before any answer", "", false, "server closed the connection unexpectedly"},
  };
  for (const auto& c : cases) {
    // Three bytes are fewer than the five of a message's type and length, so no header arrives in
    // one read.
    Scripted t(c.answer, 3);
    QueryStream q(t);
    auto started = q.Start("x");
    if (c.failure.empty()) {
      ASSERT_TRUE(started.has_value()) << c.what << ": " << started.error().message();
      EXPECT_EQ(*started, c.columns) << c.what;
    } else {
      ASSERT_FALSE(started.has_value()) << c.what;
      EXPECT_THAT(started.error().message(), HasSubstr(c.failure)) << c.what;
    }
    // Neither NextRow nor Finish was called, so Start alone must have read the answer to its end,
    // after a failure too.
    EXPECT_TRUE(t.AllRead()) << c.what;
  }
}

TEST(QueryStream, CopyFromTheClientIsRefusedWithCopyFail) {
  // The server answers the refusal with its error, then is ready.
  Scripted t(Msg('G', std::string(1, '\0') + I16(0)) + Error("COPY from stdin failed: no") + kReady, 5);
  QueryStream q(t);
  auto started = q.Start("COPY t FROM STDIN");
  ASSERT_FALSE(started.has_value());
  EXPECT_THAT(started.error().message(), HasSubstr("COPY from stdin failed"));
  // The refusal follows the query on the same connection, and the error reported above is the
  // server's reply to it, not the refusal's own text.
  EXPECT_EQ(t.written, Msg('Q', Cstr("COPY t FROM STDIN")) + Msg('f', Cstr("COPY from the client is not supported")));
}

TEST(QueryStream, BrokenAnswersFailTheRowsRead) {
  // The row cut to 9 bytes keeps its type (1), length (4), value count (2) and half of the first
  // value's length. The value said to have 50 bytes has only 5 left in its message. A length of 3
  // is impossible, since the field itself takes 4.
  const struct {
    const char* what;
    std::string rows;  // after the row description and one good row
    std::string failure;
  } cases[] = {
      {"error after rows", Error("division by zero") + kReady, "ERROR: division by zero (SQLSTATE 22012)"},
      {"connection closed inside a row", DataRow({"2", "two"}).substr(0, 9), "server closed the connection unexpectedly"},
      {"a row of one value for two columns", DataRow({"2"}), "1 values for 2 columns"},
      {"a value longer than its row", Msg('D', I16(2) + I32(1) + "2" + I32(50) + "short"), "do not fill it"},
      {"bytes left after the values", Msg('D', I16(2) + I32(1) + "2" + I32(1) + "b" + "zz"), "do not fill it"},
      {"a length that counts less than itself", std::string("D") + I32(3), "length 3"},
      {"an unexpected message", RowDescription(), "unexpected message"},
  };
  for (const auto& c : cases) {
    // The good row in front makes Start succeed, so the failure has to surface from NextRow.
    Scripted t(RowDescription() + DataRow({"1", "one"}) + c.rows, 4);
    QueryStream q(t);
    auto started = q.Start("x");
    ASSERT_TRUE(started.has_value() && *started) << c.what;
    const auto r = ReadAll(q);
    // A row read before the failure is still delivered intact.
    EXPECT_EQ(r.rows, (std::vector<std::vector<std::string>>{{"1", "one"}})) << c.what;
    EXPECT_THAT(r.error, HasSubstr(c.failure)) << c.what;
    EXPECT_FALSE(q.NextRow()) << c.what << ": nothing more is read";
  }
}

}  // namespace
}  // namespace database::pg

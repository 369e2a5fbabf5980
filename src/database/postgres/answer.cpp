/*
 * Runs one statement at a time over PostgreSQL's simple query protocol and hands out its rows
 * without copying their values. Start sends the statement and reads up to the first result set;
 * NextRow then reads a row per call, and Finish discards the rest until the server is ready again.
 * All of them take messages from Next, whose bodies point into the shared buffer and hold only
 * until Next is called again. idle_ says that a new statement may start, while broken_ is final:
 * the position in the stream is lost and nothing more is read.
 */
#include "database/postgres/answer.h"

#include "database/values/postgres.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>


namespace database::pg {
namespace {

// Large enough that a large result arrives in few reads, small beside it.
constexpr std::size_t kBufferBytes = 256 * 1024;

// Goes through unsigned char because a plain char of 0x80 or more could be sign-extended and spoil
// the upper bits.
std::uint32_t Be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

void PutBe32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The fields of a message body, read in order; a read past its end leaves
// ok() false.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : rest_(body) {}
  bool ok() const { return ok_; }
  bool empty() const { return rest_.empty(); }
  std::uint32_t U32() {
    if (!Have(4)) return 0;
    const std::uint32_t v = Be32(rest_.data());
    rest_.remove_prefix(4);
    return v;
  }
  // Signed as on the wire: the bytes FF FF give -1, which the callers reject as a count.
  std::int16_t I16() {
    if (!Have(2)) return 0;
    const auto* u = reinterpret_cast<const unsigned char*>(rest_.data());
    rest_.remove_prefix(2);
    return static_cast<std::int16_t>((u[0] << 8) | u[1]);
  }
  void Skip(std::size_t n) {
    if (Have(n)) rest_.remove_prefix(n);
  }
  // What was read does not make sense: ok() is false from here on.
  void Invalid() {
    ok_ = false;
    // With nothing left to read, loops that run until the body is empty also stop.
    rest_ = {};
  }
  // A NUL-terminated text.
  std::string_view Text() {
    const auto end = rest_.find('\0');
    if (end == std::string_view::npos) {
      Invalid();
      return {};
    }
    const auto s = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return s;
  }
  std::string_view Bytes(std::size_t n) {
    if (!Have(n)) return {};
    const auto s = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return s;
  }

 private:
  // A failed check spoils the reader for good, so callers can read several fields and test ok()
  // once at the end.
  bool Have(std::size_t n) {
    if (ok_ && rest_.size() >= n) return true;
    Invalid();
    return false;
  }
  std::string_view rest_;
  bool ok_ = true;
};

}  // namespace

// The views point into body, so the text is formatted before returning. A truncated body still
// yields the fields read so far.
support::Error ErrorOf(std::string_view body) {
  std::string_view severity, message, code;
  // Fields: a code byte and a text each, up to a zero byte.
  BodyReader r(body);
  // ok() is tested before field[0], since a failed read gives an empty view.
  for (auto field = r.Bytes(1); r.ok() && field[0] != '\0'; field = r.Bytes(1)) {
    const auto value = r.Text();
    if (field[0] == 'S') severity = value;
    if (field[0] == 'M') message = value;
    if (field[0] == 'C') code = value;
  }
  if (!severity.empty() && !message.empty() && !code.empty()) {
    return support::Error::Format("{}: {} (SQLSTATE {})", severity, message, code);
  }
  if (!message.empty()) return support::Error::Format("{}: {}", severity.empty() ? "ERROR" : severity, message);
  return support::Error::New("the server reported an error without a message");
}

// Marks the stream unusable and passes the error through, so that a return statement can do both.
support::Error QueryStream::Broken(support::Error e) {
  broken_ = true;
  return e;
}

support::Result<QueryStream::Message> QueryStream::Next() {
  // Until n bytes are unread. The unread bytes move to the front when the
  // buffer's end is reached; a message larger than the buffer grows it as
  // its bytes arrive, not as far as its length claims at once.
  auto fill = [&](std::size_t n) -> support::Error {
    while (end_ - begin_ < n) {
      if (end_ == buf_.size()) {
        if (begin_ > 0) {
          std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
          end_ -= begin_;
          begin_ = 0;
        } else {
          // Here the whole buffer is unread and shorter than n, so the new size leaves room to
          // read. For n = 1,000,001 it grows from 262,144 to 524,288 and then to 1,000,001.
          buf_.resize(std::min(n, std::max(kBufferBytes, buf_.size() * 2)));
        }
      }
      auto got = t_.Read(buf_.data() + end_, buf_.size() - end_);
      if (!got) return got.error();
      if (*got == 0) return support::Error::New("server closed the connection unexpectedly");
      end_ += *got;
    }
    return {};
  };
  if (broken_) return support::Fail(support::Error::New("the connection's answer can no longer be read"));
  if (auto e = fill(5)) return support::Fail(Broken(e));
  const char type = buf_[begin_];
  const std::uint32_t length = Be32(buf_.data() + begin_ + 1);  // counts itself
  // The length includes its own four bytes, so less than 4 is impossible, and length - 4 below
  // can't wrap.
  if (length < 4 || length > INT32_MAX) {
    return support::Fail(Broken(support::Error::Format("invalid message from the server: type {:?}, length {}", type, length)));
  }
  if (auto e = fill(std::size_t{1} + length)) return support::Fail(Broken(e));
  // The view is made after fill, which may move or reallocate the buffer.
  const Message m{type, std::string_view(buf_.data() + begin_ + 5, length - 4)};
  begin_ += std::size_t{1} + length;
  return m;
}

// True means that a result set follows and NextRow may be called; false means that the statement
// gave none.
support::Result<bool> QueryStream::Start(std::string_view sql) {
  columns_.clear();
  fields_.clear();
  err_ = {};
  if (broken_ || !idle_) return support::Fail(support::Error::New("the connection is busy with another statement"));
  // The server reads the text up to its first zero byte, so a longer one would contradict the
  // length sent.
  sql = sql.substr(0, sql.find('\0'));
  if (sql.size() > INT32_MAX - 5) return support::Fail(support::Error::New("the statement is too long"));
  if (buf_.empty()) buf_.resize(kBufferBytes);
  std::string q;
  q.reserve(sql.size() + 6);
  q.push_back('Q');
  // Counts itself, the text and the final zero, but not the type byte: "SELECT 1" gives 4 + 8 + 1
  // = 13.
  PutBe32(q, static_cast<std::uint32_t>(4 + sql.size() + 1));
  q.append(sql);
  q.push_back('\0');
  // Cleared before writing, because after a partial write the connection is no longer free.
  idle_ = false;
  if (auto e = t_.Write(q)) return support::Fail(Broken(e));
  for (;;) {
    auto m = Next();
    if (!m) return support::Fail(m.error());
    switch (m->type) {
      case 'T':  // RowDescription: a result set
        if (auto e = ParseColumns(m->body)) return support::Fail(Broken(e));
        return true;
      case 'C':  // CommandComplete: a statement without a result set
      case 'I':  // EmptyQueryResponse
        // Later statements in the same text have their results read and dropped here.
        Finish();
        return false;
      case 'E': {
        auto e = ErrorOf(m->body);
        Finish();
        return support::Fail(e);
      }
      case 'Z':
        idle_ = true;
        return false;
      case 'G':  // CopyInResponse: the server then fails the statement
        // The server waits for copy data, so without this answer both sides would wait forever.
        // Its error then arrives as 'E'.
        if (auto e = RefuseCopyIn()) return support::Fail(e);
        break;
      case 'H':  // CopyOutResponse: its data is no result set
      case 'W': {
        Finish();
        return support::Fail(support::Error::New("COPY to the client is not supported; run the query itself"));
      }
      default:  // notices, parameter changes, notifications
        break;
    }
  }
}

// False means the end or a failure, and err_ tells which. The values in fields_ are valid until
// the next call.
bool QueryStream::NextRow() {
  if (idle_ || broken_) return false;
  for (;;) {
    auto m = Next();
    if (!m) {
      err_ = m.error();
      return false;
    }
    switch (m->type) {
      case 'D':
        if (auto e = ParseRow(m->body)) {
          err_ = Broken(e);
          return false;
        }
        return true;
      case 'C':
        Finish();
        return false;
      case 'E':
        // Worded before Finish, whose reads overwrite the buffer that the body points into.
        err_ = ErrorOf(m->body);
        Finish();
        return false;
      case 'N':
      case 'S':
      case 'A':
        break;
      default:
        err_ = Broken(support::Error::Format("unexpected message from the server in a result set: type {:?}", m->type));
        return false;
    }
  }
}

// Reads on until 'Z', the sign that the server takes a new statement, or until the stream breaks.
// Errors among the discarded messages are not reported.
void QueryStream::Finish() {
  while (!idle_ && !broken_) {
    auto m = Next();
    if (!m) return;
    if (m->type == 'Z') idle_ = true;
    if (m->type == 'G' && RefuseCopyIn()) return;
  }
}

support::Error QueryStream::RefuseCopyIn() {
  static constexpr std::string_view kWhy = "COPY from the client is not supported";
  std::string f;
  f.push_back('f');  // CopyFail
  PutBe32(f, static_cast<std::uint32_t>(4 + kWhy.size() + 1));
  f.append(kWhy);
  f.push_back('\0');
  if (auto e = t_.Write(f)) return Broken(e);
  return {};
}

support::Error QueryStream::ParseColumns(std::string_view body) {
  BodyReader r(body);
  const int n = r.I16();
  for (int i = 0; i < n && r.ok(); ++i) {
    const auto name = r.Text();
    r.Skip(4 + 2);  // table, column number
    const std::uint32_t type = r.U32();
    r.Skip(2 + 4 + 2);  // size, modifier, format
    columns_.push_back(Column{std::string(name), std::string(PostgresTypeName(type)), type});
  }
  // Bytes left over are as wrong as missing ones: either way the count and the body disagree.
  if (!r.ok() || n < 0 || !r.empty()) return support::Error::New("invalid row description from the server");
  // One slot per column, which ParseRow refills for each row.
  fields_.assign(columns_.size(), Field{nullptr, -1});
  return {};
}

// The count must match the columns, since the loop fills fields_ by position.
support::Error QueryStream::ParseRow(std::string_view body) {
  BodyReader r(body);
  const int n = r.I16();
  if (!r.ok() || n != static_cast<int>(columns_.size())) {
    return support::Error::Format("invalid row from the server: {} values for {} columns", n, columns_.size());
  }
  for (auto& f : fields_) {
    const auto length = static_cast<std::int32_t>(r.U32());
    if (length < 0) {
      f = Field{nullptr, -1};
      // -1 stands for NULL, which differs from an empty value of length 0.
      if (length != -1) r.Invalid();  // no length below -1
      continue;
    }
    const auto bytes = r.Bytes(static_cast<std::size_t>(length));
    // Points into the read buffer; nothing is copied.
    f = Field{bytes.data(), length};
  }
  if (!r.ok() || !r.empty()) return support::Error::New("invalid row from the server: its values do not fill it");
  return {};
}

}  // namespace database::pg

#pragma once
// One simple query on a logged-in PostgreSQL connection, its answer read
// message by message from the connection's bytes. libpq logs in (TLS,
// SCRAM, the wire guard) and closes; for the result, libpq 15 offers the
// whole of it at once (several times the values' size in memory) or one
// result object per row in single-row mode, which made reading a large
// result cost the plugin twice the CPU of the server's own client. Here a
// row is a view of the bytes received.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "database/client.h"
#include "support/error.h"

namespace database::pg {

// The connection's bytes in the query phase.
class Transport {
 public:
  virtual ~Transport() = default;
  // Waits for at least one byte; the count, or 0 once the server has
  // closed the connection.
  virtual support::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Sends all of bytes.
  virtual support::Error Write(std::string_view bytes) = 0;
};

// The backend's answer to one statement text (the simple query protocol).
// Only the first result counts, as with libpq: the rest of the answer is
// read and dropped, so that the connection is idle again.
class QueryStream {
 public:
  explicit QueryStream(Transport& t) : t_(t) {}

  // Sends sql (up to a NUL byte, where libpq's text would end) and reads up
  // to its first result: true with columns() for a result set, false for a
  // statement without one (the connection is idle again). A failure of the
  // statement, or of the connection, is the error.
  support::Result<bool> Start(std::string_view sql);
  const std::vector<Column>& columns() const { return columns_; }

  // Moves to the result set's next row: false at its end or on a failure
  // (err()); the rest of the answer has been read then.
  bool NextRow();
  // The current row's value of column i; nothing for NULL. Valid until the
  // next call of NextRow.
  std::optional<std::string_view> Value(std::size_t i) const {
    const auto& f = fields_[i];
    if (f.length < 0) return std::nullopt;
    return std::string_view(f.data, static_cast<std::size_t>(f.length));
  }
  support::Error err() const { return err_; }

  // Reads and drops the rest of the answer, up to the server's
  // ReadyForQuery; nothing to do when it was reached.
  void Finish();

 private:
  struct Message {
    char type;
    std::string_view body;
  };
  struct Field {
    const char* data;
    std::int32_t length;  // -1 for NULL
  };

  // The next whole message; the body stays valid until the next call.
  support::Result<Message> Next();
  support::Error ParseColumns(std::string_view body);
  support::Error ParseRow(std::string_view body);
  // The answer to a request for COPY data from the client: it has none.
  support::Error RefuseCopyIn();
  support::Error Broken(support::Error e);

  Transport& t_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;  // the unread bytes are [begin_, end_)
  std::size_t end_ = 0;
  std::vector<Column> columns_;
  std::vector<Field> fields_;
  bool idle_ = true;    // the server's ReadyForQuery was read
  bool broken_ = false;  // the stream can no longer be read
  support::Error err_;
};

// The error text of an ErrorResponse's body (its fields), as the driver
// reports a failed statement: "SEVERITY: message (SQLSTATE code)".
support::Error ErrorOf(std::string_view body);

}  // namespace database::pg

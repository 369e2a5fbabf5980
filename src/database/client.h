#pragma once
// The small interface each database client library is wrapped in. The driver
// only speaks this interface, so a further kind is one more Client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/settings.h"
#include "support/action_deadline.h"
#include "support/error.h"
#include "trust/trust.h"

namespace database {

using Deadline = std::chrono::steady_clock::time_point;

// The database kinds a stored service can name.
enum class Kind : std::uint8_t { Mysql, Postgres, Mssql };

// The kind a settings type names: exactly "mysql", "postgres" or "mssql"
// (case matters); nothing for any other text.
std::optional<Kind> KindNamed(std::string_view type);

struct Column {
  std::string name;
  std::string typeName;  // the client's upper-case name; empty when unknown
  // The kind's own code of the type: PostgreSQL's type OID, MySQL's field
  // type, SQL Server's TDS wire type. What the values' form is chosen by.
  std::uint32_t typeId = 0;
};

// The first result set of one statement, read forward once. Destroying it
// consumes whatever the statement still sends (further rows, further result
// sets), so the connection is left idle.
class Rows {
 public:
  virtual ~Rows() = default;
  // Empty for a statement that yields no result set.
  virtual const std::vector<Column>& Columns() const = 0;
  // Moves to the next row; false at the end or on a failure (see Err).
  virtual bool Next() = 0;
  // The current row's raw value of column i; nothing for NULL. The view is
  // valid until the next call of Next (or the end of these Rows), and all
  // of a row's values are valid together: a client may reuse or move its
  // buffers only when it moves to another row.
  virtual std::optional<std::string_view> Value(std::size_t i) const = 0;
  // The failure that ended the iteration, if any.
  virtual support::Error Err() const = 0;
};

// One open, logged-in connection.
class ClientConn {
 public:
  virtual ~ClientConn() = default;
  // Runs sql as it is, without parameters. The statement's waits end once
  // the action's bound (Attempt::action) passes: the server is asked to
  // cancel it, and within the grace the wait gives up.
  virtual support::Result<std::unique_ptr<Rows>> Query(std::string_view sql) = 0;
  // Stops the statement under way (the driver calls it between rows): the
  // server is asked to cancel it, within the grace, and what is left of its
  // answer is not waited for. Only Close may follow.
  virtual void Abandon() = 0;
  virtual support::Error Close() = 0;
};

// Which connection attempt a client makes, and so how it protects the
// login (each client says what that means for its kind).
enum class AttemptMode : std::uint8_t {
  kTlsFirst,     // by default, first: TLS as the kind's "on" value means it
  kPlainSecond,  // by default, second, whatever the first failure was
  kVerified,     // the operator's verified mode, the only attempt: TLS whose
                 // certificate chain and names verified, or nothing
};

struct Attempt {
  AttemptMode mode = AttemptMode::kTlsFirst;
  // What a verified chain must lead to: the operator's CA certificates
  // (PEM, read for this connection) or, empty, the machine's trust store.
  trust::Roots roots;
  std::string caFile;  // the operator's CA file, for a library that wants a path
  // The operator's bound on the action, which the statement's waits end at
  // (null: none).
  const support::ActionDeadline* action = nullptr;
};

class Client {
 public:
  virtual ~Client() = default;
  // Connects and logs in as the attempt says, giving up at deadline.
  // Every setting reaches the library as a separate value.
  virtual support::Result<std::unique_ptr<ClientConn>> Connect(const services::ConnectionSettings& cfg,
                                                               const Attempt& attempt, Deadline deadline) const = 0;
};

const Client& ClientOf(Kind kind);
const Client& PostgresClient();
const Client& MysqlClient();
const Client& MssqlClient();

}  // namespace database

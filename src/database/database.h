#pragma once
// Database access for the request handlers: open a connection from a stored
// service's settings (TLS first, then plain), run one statement, hand its
// column metadata to the result stream, keep its rows in memory and feed them
// into the chunking pipe.

#include <memory>
#include <string>
#include <string_view>

#include "database/client.h"
#include "database/resultset/resultset.h"
#include "services/settings.h"
#include "pipeline/pipe.h"
#include "support/chan.h"
#include "support/error.h"
#include "tarnwell.pb.h"

namespace database {

// The statement produced no result set (an update, a definition); it has run.
extern const support::Error ErrQueryResultEmpty;

// How database connections use TLS, as the operator set it (the plugin
// configuration's "dbTLS"). By default each connection tries TLS first and
// plain second; `verify` makes it one attempt in TLS whose certificate
// verified, against the certificates of `caFile` when given (read afresh at
// each connection), else the machine's trust store.
struct TlsPolicy {
  bool verify = false;
  std::string caFile;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Closes the open connection; success when there is none.
  virtual support::Error Close() = 0;
  // Runs sql and returns its first result set, all rows in memory. The
  // column metadata is sent on `metadata` (watching pipe.Done()) before any
  // row is read; when the pipe is cancelled first the result is empty and
  // not an error. ErrQueryResultEmpty when the statement has no columns. A
  // result past the cap, one that did not fit in memory, and a statement the
  // action's bound ended fail, the statement cancelled.
  virtual support::Result<ResultSet> ExecSQL(std::string_view sql, pipeline::Pipe pipe,
                                             const support::Sender<tarnwell::Data::Metadata>& metadata) = 0;
  // Stores the settings and connects: TLS first, plain second, each attempt
  // bounded to 5 seconds. Returns the second attempt's error when both fail.
  // With the verified policy, one attempt, verified TLS only.
  virtual support::Error Open(const services::ConnectionSettings& config) = 0;
  // Puts the rows into the pipe in order; stops when the pipe is cancelled
  // (which is not a failure: the canceller reports why). Does not close the
  // pipe's input.
  virtual void ProcessData(pipeline::Pipe pipe, const ResultSet& rows) = 0;
};

class SqlDriver final : public Driver {
 public:
  // `deadline`: the operator's bound on the action, which ends every wait
  // of the connection and the statement (null: none). `maxResultSizeMB`: a
  // result holding more value bytes than this is abandoned (0: no cap).
  explicit SqlDriver(TlsPolicy tls = {}, const support::ActionDeadline* deadline = nullptr,
                     std::int64_t maxResultSizeMB = 0);
  ~SqlDriver() override;
  support::Error Close() override;
  support::Result<ResultSet> ExecSQL(std::string_view sql, pipeline::Pipe pipe,
                                     const support::Sender<tarnwell::Data::Metadata>& metadata) override;
  support::Error Open(const services::ConnectionSettings& config) override;
  void ProcessData(pipeline::Pipe pipe, const ResultSet& rows) override;

 private:
  std::unique_ptr<ClientConn> conn_;  // the open connection; empty until Open
  Kind kind_ = Kind::Postgres;        // the kind of the last Open's settings; set whenever conn_ is
  TlsPolicy tls_;
  const support::ActionDeadline* deadline_;
  std::int64_t maxResultSizeMB_;
};

std::unique_ptr<Driver> New(TlsPolicy tls = {}, const support::ActionDeadline* deadline = nullptr,
                            std::int64_t maxResultSizeMB = 0);

}  // namespace database

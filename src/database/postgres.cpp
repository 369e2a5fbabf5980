// PostgreSQL through libpq: a non-blocking connect bounded by the caller's
// deadline, then the simple query protocol in single-row mode so that libpq
// never holds a second copy of the whole result.


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <chrono>
#include <string>

#include <libpq-fe.h>

#include "database/client.h"
#include "database/client_libraries.h"
#include "database/format.h"
#include "database/socket_poll.h"
#include "database/wire_guard.h"

namespace database {
namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return std::string(s);
}

support::Error ResultError(const PGresult* r) {
  const char* sev = libs::pq().PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* msg = libs::pq().PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = libs::pq().PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (sev && msg && code) return support::Error::Format("{}: {} (SQLSTATE {})", sev, msg, code);
  return support::Error::New(Trim(libs::pq().PQresultErrorMessage(r)));
}

class PgRows final : public Rows {
 public:
  PgRows(PGconn* c, PGresult* first) : c_(c), cur_(first) {
    const int n = libs::pq().PQnfields(first);
    cols_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      cols_.push_back(Column{libs::pq().PQfname(first, i), std::string(PostgresTypeName(libs::pq().PQftype(first, i)))});
    }
    // In single-row mode the first result already carries the first row;
    // a zero-row result set arrives as TUPLES_OK.
    pending_ = libs::pq().PQresultStatus(first) == PGRES_SINGLE_TUPLE;
    if (!pending_) Finish();
  }
  ~PgRows() override { Finish(); }

  const std::vector<Column>& Columns() const override { return cols_; }

  bool Next() override {
    if (pending_) {
      pending_ = false;
      return true;
    }
    if (done_) return false;
    libs::pq().PQclear(cur_);
    cur_ = libs::pq().PQgetResult(c_);
    if (cur_ && libs::pq().PQresultStatus(cur_) == PGRES_SINGLE_TUPLE) return true;
    if (cur_ && libs::pq().PQresultStatus(cur_) != PGRES_TUPLES_OK) err_ = ResultError(cur_);
    Finish();
    return false;
  }

  std::optional<std::string_view> Value(std::size_t i) const override {
    const int col = static_cast<int>(i);
    const auto& pq = libs::pq();
    const int n = pq.PQgetlength(cur_, 0, col);
    // A NULL has length 0: only then is it worth a third call.
    if (n == 0 && pq.PQgetisnull(cur_, 0, col)) return std::nullopt;
    return std::string_view(pq.PQgetvalue(cur_, 0, col), static_cast<std::size_t>(n));
  }

  support::Error Err() const override { return err_; }

 private:
  // Frees the current result and reads the rest of the batch (later result
  // sets are not wanted, but the connection must become idle).
  void Finish() {
    if (done_) return;
    done_ = true;
    libs::pq().PQclear(cur_);
    cur_ = nullptr;
    while (PGresult* r = libs::pq().PQgetResult(c_)) libs::pq().PQclear(r);
  }

  PGconn* c_;
  PGresult* cur_;
  std::vector<Column> cols_;
  bool pending_ = false;
  bool done_ = false;
  support::Error err_;
};

class PgConn final : public ClientConn {
 public:
  explicit PgConn(PGconn* c) : c_(c) {}
  ~PgConn() override { (void)Close(); }  // nobody is left to hear a close failure

  support::Result<std::unique_ptr<Rows>> Query(std::string_view sql) override {
    if (!c_) return support::Fail(support::Error::New("sql: database is closed"));
    const std::string text(sql);  // libpq wants a terminated string
    if (!libs::pq().PQsendQuery(c_, text.c_str())) return support::Fail(support::Error::New(Trim(libs::pq().PQerrorMessage(c_))));
    libs::pq().PQsetSingleRowMode(c_);
    PGresult* first = libs::pq().PQgetResult(c_);
    if (!first) return std::unique_ptr<Rows>(new NoRows());
    switch (libs::pq().PQresultStatus(first)) {
      case PGRES_SINGLE_TUPLE:
      case PGRES_TUPLES_OK:
        return std::unique_ptr<Rows>(new PgRows(c_, first));
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        libs::pq().PQclear(first);
        Drain();
        return std::unique_ptr<Rows>(new NoRows());
      default: {
        auto err = ResultError(first);
        libs::pq().PQclear(first);
        Drain();
        return support::Fail(err);
      }
    }
  }

  support::Error Close() override {
    if (c_) libs::pq().PQfinish(c_);
    c_ = nullptr;
    return {};
  }

 private:
  class NoRows final : public Rows {
   public:
    const std::vector<Column>& Columns() const override { return cols_; }
    bool Next() override { return false; }
    std::optional<std::string_view> Value(std::size_t) const override { return std::nullopt; }
    support::Error Err() const override { return {}; }

   private:
    std::vector<Column> cols_;
  };

  void Drain() {
    while (PGresult* r = libs::pq().PQgetResult(c_)) libs::pq().PQclear(r);
  }

  PGconn* c_;
};

// A path under a file: it never exists, whoever creates what.
constexpr const char* kNoFile = "/dev/null/none";

class Postgres final : public Client {
 public:
  support::Result<std::unique_ptr<ClientConn>> Connect(const services::ConnectionSettings& cfg, bool tls,
                                                       Deadline deadline) const override {
    if (auto lib = libs::LoadLibpq(); !lib) return support::Fail(lib.error());
    // Separate keyword/value pairs: no value is ever parsed as a
    // connection string, so it cannot add or change another setting.
    // The files libpq would look for in the user's home directory are pinned
    // to a path that cannot exist: a root certificate there would silently
    // turn "require" into verification, a client certificate would be sent,
    // a password file consulted. The connection depends on the settings
    // alone (start-up also removes the PG* environment variables).
    const char* keys[] = {"host",        "port",    "user",   "password", "dbname", "sslmode",  "gssencmode",
                          "sslrootcert", "sslcert", "sslkey", "sslcrl",   "passfile", "client_encoding",
                          "options",     nullptr};
    const char* vals[] = {cfg.Server.c_str(), cfg.Port.c_str(), cfg.User.c_str(), cfg.Password.c_str(),
                          cfg.DBName.c_str(), tls ? "require" : "disable", "disable", kNoFile, kNoFile, kNoFile,
                          kNoFile, kNoFile, "UTF8",
                          // Dates are read back from the ISO text form.
                          "-c DateStyle=ISO", nullptr};
    // A request for the password in clear text is refused unless the
    // server's certificate verified: never without TLS, where nothing proves
    // who answers, and not inside TLS that "require" did not verify. SCRAM
    // and MD5 prove the password without sending it (wire_guard.h).
    WireGuard guard(tls ? WireGuard::Mode::kPostgresTls : WireGuard::Mode::kPostgresPlain, cfg.Server);
    PGconn* c = libs::pq().PQconnectStartParams(keys, vals, 0);
    if (!c) return support::Fail(support::Error::New("out of memory"));
    auto fail = [&](support::Error e) {
      libs::pq().PQfinish(c);
      return support::Fail(std::move(e));
    };
    if (libs::pq().PQstatus(c) == CONNECTION_BAD) return fail(support::Error::New(Trim(libs::pq().PQerrorMessage(c))));

    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
      if (st == PGRES_POLLING_OK) break;
      if (st == PGRES_POLLING_FAILED) {
        if (auto refused = guard.Refusal()) return fail(refused);
        return fail(support::Error::New(Trim(libs::pq().PQerrorMessage(c))));
      }
      PollFd pfd = PollFor(libs::pq().PQsocket(c), st == PGRES_POLLING_READING ? POLLIN : POLLOUT);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(support::Error::New("context deadline exceeded"));
      const int n = PollOne(pfd, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (n < 0 && !PollInterrupted()) return fail(support::Error::New(PollFailure()));
      if (n <= 0) continue;
      st = libs::pq().PQconnectPoll(c);
    }
    return std::unique_ptr<ClientConn>(new PgConn(c));
  }
};

}  // namespace

const Client& PostgresClient() {
  static const Postgres client;
  return client;
}

}  // namespace database

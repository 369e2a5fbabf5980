// PostgreSQL through libpq: a non-blocking connect bounded by the caller's
// deadline; the statement then goes over libpq's connection as a simple
// query whose answer is read row by row (pg_query.h).


#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <climits>
#include <cerrno>
#include <cstring>
#include <optional>
#include <chrono>
#include <string>

#include <libpq-fe.h>
#include <openssl/ssl.h>

#include "database/client.h"
#include "database/libraries/client_libraries.h"
#include "database/postgres/answer.h"
#include "database/guard/libpq_hooks.h"
#include "database/net/socket.h"
#include "database/net/poll.h"
#include "database/guard/wire_guard.h"
#include "support/gotext.h"

namespace database {
namespace {

// libpq's error text: its last line end gone, the system's words for a
// socket error it gives by number alone.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return WithSystemWords(std::string(s));
}


// The bytes of libpq's logged-in connection: its TLS session when it made
// one, else its socket (which libpq made non-blocking). Its waits end at the
// action's bound: the server is then asked to cancel the statement
// (`cancel`), and a wait that the grace does not end either gives up.
class PgTransport final : public pg::Transport {
 public:
  PgTransport(PGconn* c, const support::ActionDeadline* action, std::function<void()> cancel)
      : sock_(static_cast<SocketHandle>(libs::pq().PQsocket(c))),
        ssl_(libs::pq().PQsslInUse(c) ? libs::pq().PQsslStruct(c, "OpenSSL") : nullptr),
        action_(action),
        cancel_(std::move(cancel)) {}

  support::Result<std::size_t> Read(char* buf, std::size_t n) override {
    const int want = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
    for (;;) {
      if (ssl_) {
        const int got = LibpqTlsRead(ssl_, buf, want);
        if (got > 0) return static_cast<std::size_t>(got);
        const int why = LibpqTlsError(ssl_, got);
        if (why == SSL_ERROR_ZERO_RETURN || (why == SSL_ERROR_SYSCALL && got == 0)) return std::size_t{0};
        if (auto e = WaitOrFail(why, "could not receive data from server")) return support::Fail(e);
        continue;
      }
      const IoResult got = Receive(sock_, buf, static_cast<std::size_t>(want));
      if (got.status == IoStatus::kDone) return got.bytes;
      if (got.status == IoStatus::kInterrupted) continue;
      if (got.status == IoStatus::kFailed) {
        return support::Fail(support::Error::Format("could not receive data from server: {}", LastSocketFailure()));
      }
      if (auto e = Wait(kPollIn)) return support::Fail(e);
    }
  }

  support::Error Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const int want = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
      if (ssl_) {
        const int put = LibpqTlsWrite(ssl_, bytes.data(), want);
        if (put > 0) {
          bytes.remove_prefix(static_cast<std::size_t>(put));
          continue;
        }
        if (auto e = WaitOrFail(LibpqTlsError(ssl_, put), "could not send data to server")) return e;
        continue;
      }
      const IoResult put = Send(sock_, bytes.data(), static_cast<std::size_t>(want));
      if (put.status == IoStatus::kDone) {
        bytes.remove_prefix(put.bytes);
        continue;
      }
      if (put.status == IoStatus::kInterrupted) continue;
      if (put.status == IoStatus::kFailed) {
        return support::Error::Format("could not send data to server: {}", LastSocketFailure());
      }
      if (auto e = Wait(kPollOut)) return e;
    }
    return {};
  }

 private:
  using Clock = support::ActionDeadline::Clock;

  // The statement has no deadline of its own: the wait is as long as the
  // server takes, unless the action's bound passes first.
  support::Error Wait(short events) {
    for (;;) {
      const Clock::time_point end = graceEnds_ ? *graceEnds_ : action_ ? action_->When() : Clock::time_point::max();
      int timeout = -1;
      if (end != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
      }
      PollFd p = PollFor(sock_, events);
      const int n = PollOne(p, timeout);
      if (n > 0) return {};
      if (n < 0 && !PollInterrupted()) return support::Error::New(PollFailure());
      if (n == 0) {
        if (!graceEnds_) {
          // The server may still answer the cancel with the statement's end.
          cancel_();
          graceEnds_ = Clock::now() + support::ActionDeadline::kCancelWait;
          continue;
        }
        return action_->TimedOut();
      }
    }
  }
  support::Error WaitOrFail(int why, const char* what) {
    if (why == SSL_ERROR_WANT_READ) return Wait(kPollIn);
    if (why == SSL_ERROR_WANT_WRITE) return Wait(kPollOut);
    if (why == SSL_ERROR_SYSCALL) return support::Error::Format("{}: SSL SYSCALL error: {}", what, LastSocketFailure());
    return support::Error::Format("{}: SSL error code {}", what, why);
  }

  SocketHandle sock_;
  void* ssl_;
  const support::ActionDeadline* action_;
  std::function<void()> cancel_;
  std::optional<Clock::time_point> graceEnds_;
};

class PgRows final : public Rows {
 public:
  explicit PgRows(pg::QueryStream& q) : q_(q) {}
  ~PgRows() override { q_.Finish(); }

  const std::vector<Column>& Columns() const override { return q_.columns(); }
  bool Next() override { return q_.NextRow(); }
  std::optional<std::string_view> Value(std::size_t i) const override { return q_.Value(i); }
  support::Error Err() const override { return q_.err(); }

 private:
  pg::QueryStream& q_;
};

class PgConn final : public ClientConn {
 public:
  // `key`: the backend key data the server sent at login (the guard kept
  // it), which a cancel request names.
  PgConn(PGconn* c, const support::ActionDeadline* action, std::optional<std::array<unsigned char, 8>> key)
      : c_(c),
        peer_(PeerOf(static_cast<SocketHandle>(libs::pq().PQsocket(c)))),
        key_(key),
        transport_(c, action, [this] { SendCancel(); }),
        query_(transport_) {}
  ~PgConn() override { (void)Close(); }  // nobody is left to hear a close failure

  support::Result<std::unique_ptr<Rows>> Query(std::string_view sql) override {
    if (!c_) return support::Fail(support::Error::New("sql: database is closed"));
    auto started = query_.Start(sql);
    if (!started) return support::Fail(started.error());
    if (!*started) return std::unique_ptr<Rows>(new NoRows());
    return std::unique_ptr<Rows>(new PgRows(query_));
  }

  void Abandon() override {
    SendCancel();
    if (c_) ShutdownSocket(static_cast<SocketHandle>(libs::pq().PQsocket(c_)));
  }

  support::Error Close() override {
    if (c_) libs::pq().PQfinish(c_);
    c_ = nullptr;
    return {};
  }

 private:
  // The cancel request (what libpq's PQcancel sends, on a connection of its
  // own), bounded by the grace: libpq's would then wait for the server to
  // close that connection, for good if the server is stopped.
  void SendCancel() {
    if (!key_ || cancelSent_) return;
    cancelSent_ = true;
    std::string message;
    for (const std::uint32_t v : {16u, 80877102u}) {
      for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>((v >> shift) & 0xff));
    }
    message.append(reinterpret_cast<const char*>(key_->data()), key_->size());
    (void)SendOnce(peer_, message, std::chrono::steady_clock::now() + support::ActionDeadline::kCancelWait);
  }

  class NoRows final : public Rows {
   public:
    const std::vector<Column>& Columns() const override { return cols_; }
    bool Next() override { return false; }
    std::optional<std::string_view> Value(std::size_t) const override { return std::nullopt; }
    support::Error Err() const override { return {}; }

   private:
    std::vector<Column> cols_;
  };

  PGconn* c_;
  PeerAddress peer_;
  std::optional<std::array<unsigned char, 8>> key_;
  bool cancelSent_ = false;
  PgTransport transport_;
  pg::QueryStream query_;
};

// A path under a file: it never exists, whoever creates what.
constexpr const char* kNoFile = "/dev/null/none";

// The first host of a libpq host list ("a,b") that libpq would reach over a
// Unix-domain or abstract socket: an empty one (the default socket), a path
// ("/run/postgresql", on Windows also "C:\\..."), or "@name".
std::optional<std::string> LocalSocketHost(std::string_view hosts) {
  for (;;) {
    const auto comma = hosts.find(',');
    const std::string_view h = hosts.substr(0, comma);
    const bool drive = h.size() >= 3 && std::isalpha(static_cast<unsigned char>(h[0])) && h[1] == ':' &&
                       (h[2] == '\\' || h[2] == '/');
    if (h.empty() || h[0] == '/' || h[0] == '@' || h[0] == '\\' || drive) return std::string(h);
    if (comma == std::string_view::npos) return std::nullopt;
    hosts.remove_prefix(comma + 1);
  }
}

class Postgres final : public Client {
 public:
  support::Result<std::unique_ptr<ClientConn>> Connect(const services::ConnectionSettings& cfg,
                                                       const Attempt& attempt, Deadline deadline) const override {
    if (auto lib = libs::LoadLibpq(); !lib) return support::Fail(lib.error());
    const bool verified = attempt.mode == AttemptMode::kVerified;
    if (verified) {
      if (auto local = LocalSocketHost(cfg.Server)) {
        return support::Fail(support::Error::Format(
            "the server {} is a local socket, which cannot carry TLS: the verified mode (dbTLS.verify) "
            "connects to a host over TCP only; the login was not sent",
            support::Quote(*local)));
      }
    }
    const bool tls = attempt.mode != AttemptMode::kPlainSecond;
    // Separate keyword/value pairs: no value is ever parsed as a
    // connection string, so it cannot add or change another setting.
    // The files libpq would look for in the user's home directory are pinned
    // to a path that cannot exist: a root certificate there would silently
    // turn "require" into verification, a client certificate would be sent,
    // a password file consulted. The connection depends on the settings
    // alone (start-up also removes the PG* environment variables). The
    // verified mode asks for TLS as "require" does and verifies the
    // handshake itself (tls_verify.h), against the operator's roots or the
    // machine's store, which libpq 15 cannot read on Windows.
    // Keepalive probes end a connection whose server or network vanished in
    // about a minute (the count is not settable on Windows).
    const char* keys[] = {"host",        "port",    "user",   "password", "dbname", "sslmode",  "gssencmode",
                          "sslrootcert", "sslcert", "sslkey", "sslcrl",   "passfile", "client_encoding",
                          "options",     "keepalives", "keepalives_idle", "keepalives_interval",
                          "keepalives_count", nullptr};
    const char* vals[] = {cfg.Server.c_str(), cfg.Port.c_str(), cfg.User.c_str(), cfg.Password.c_str(),
                          cfg.DBName.c_str(), tls ? "require" : "disable", "disable", kNoFile, kNoFile, kNoFile,
                          kNoFile, kNoFile, "UTF8",
                          // Dates are read back from the ISO text form.
                          "-c DateStyle=ISO", "1", "30", "10", "3", nullptr};
    // A request for the password in clear text is refused unless the
    // server's certificate verified: never without TLS, where nothing proves
    // who answers, and not inside TLS that "require" did not verify. SCRAM
    // and MD5 prove the password without sending it (wire_guard.h).
    PGconn* c = nullptr;
    WireGuard::Options options;
    options.reads = WireGuard::Reads::kPostgres;
    options.asksForTls = tls;
    options.verifyHandshake = verified;
    options.roots = attempt.roots;
    WireGuard guard(std::move(options), [&c, &cfg] {
      // libpq moves through a host list; before it starts, the settings' own.
      const char* host = c ? libs::pq().PQhost(c) : nullptr;
      const char* port = c ? libs::pq().PQport(c) : nullptr;
      return Peer{host ? host : cfg.Server, port ? port : cfg.Port};
    });
    c = libs::pq().PQconnectStartParams(keys, vals, 0);
    if (!c) return support::Fail(support::Error::New("out of memory"));
    auto fail = [&](support::Error e) {
      libs::pq().PQfinish(c);
      return support::Fail(std::move(e));
    };
    if (libs::pq().PQstatus(c) == CONNECTION_BAD) {
      if (auto refused = guard.Refusal()) return fail(refused);
      return fail(support::Error::New(Trim(libs::pq().PQerrorMessage(c))));
    }

    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
      if (st == PGRES_POLLING_OK) break;
      if (st == PGRES_POLLING_FAILED) {
        if (auto refused = guard.Refusal()) return fail(refused);
        return fail(support::Error::New(Trim(libs::pq().PQerrorMessage(c))));
      }
      PollFd pfd = PollFor(static_cast<SocketHandle>(libs::pq().PQsocket(c)), st == PGRES_POLLING_READING ? kPollIn : kPollOut);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(support::Error::New("context deadline exceeded"));
      const int n = PollOne(pfd, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (n < 0 && !PollInterrupted()) return fail(support::Error::New(PollFailure()));
      if (n <= 0) continue;
      st = libs::pq().PQconnectPoll(c);
    }
    return std::unique_ptr<ClientConn>(new PgConn(c, attempt.action, guard.BackendKey()));
  }
};

}  // namespace

const Client& PostgresClient() {
  static const Postgres client;
  return client;
}

}  // namespace database

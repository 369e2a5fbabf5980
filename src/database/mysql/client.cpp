// MySQL through MariaDB Connector/C: a non-blocking connect bounded by the
// caller's deadline, then the text protocol with mysql_use_result so rows are
// taken off the socket one by one instead of being buffered whole.


#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <errmsg.h>
#include <mysql.h>

#include "database/client.h"
#include "database/libraries/client_libraries.h"
#include "database/values/mysql.h"
#include "database/net/late_shutdown.h"
#include "database/net/socket.h"
#include "database/net/poll.h"
#include "database/guard/wire_guard.h"
#include "services/settings.h"
#include "support/gotext.h"
#include "trust/trust.h"

namespace database {
namespace {

// Authentication methods that prove the password without revealing it.
constexpr const char* kChallengeResponseOnly = "mysql_native_password,client_ed25519";

support::Error MyError(MYSQL* m) {
  const unsigned code = libs::my().mysql_errno(m);
  // Client-side failures (2000 and up) have no server state worth showing;
  // a socket failure among them gets the system's words for its number.
  if (code >= 2000 || code == 0) return support::Error::New(WithSystemWords(libs::my().mysql_error(m)));
  return support::Error::Format("Error {} ({}): {}", code, libs::my().mysql_sqlstate(m), libs::my().mysql_error(m));
}

// Reads and discards further result sets of a multi-statement batch.
void DrainResults(MYSQL* m) {
  while (libs::my().mysql_more_results(m) && libs::my().mysql_next_result(m) == 0) {
    if (MYSQL_RES* r = libs::my().mysql_use_result(m)) libs::my().mysql_free_result(r);
  }
}

class MyRows final : public Rows {
 public:
  MyRows(MYSQL* m, MYSQL_RES* res) : m_(m), res_(res) {
    if (!res_) return;
    const unsigned n = libs::my().mysql_num_fields(res_);
    const MYSQL_FIELD* f = libs::my().mysql_fetch_fields(res_);
    cols_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      cols_.push_back(Column{std::string(f[i].name, f[i].name_length),
                             std::string(mysql::TypeName(f[i].type, f[i].flags, f[i].charsetnr)),
                             static_cast<std::uint32_t>(f[i].type)});
    }
  }
  ~MyRows() override { Finish(); }

  const std::vector<Column>& Columns() const override { return cols_; }

  bool Next() override {
    if (!res_) return false;
    row_ = libs::my().mysql_fetch_row(res_);
    if (row_) {
      lengths_ = libs::my().mysql_fetch_lengths(res_);
      return true;
    }
    if (libs::my().mysql_errno(m_)) err_ = MyError(m_);
    Finish();
    return false;
  }

  std::optional<std::string_view> Value(std::size_t i) const override {
    if (!row_[i]) return std::nullopt;
    return std::string_view(row_[i], lengths_[i]);
  }

  support::Error Err() const override { return err_; }

 private:
  void Finish() {
    if (res_) libs::my().mysql_free_result(res_);  // reads any rows left unread
    res_ = nullptr;
    if (!drained_) {
      drained_ = true;
      DrainResults(m_);
    }
  }

  MYSQL* m_;
  MYSQL_RES* res_;
  MYSQL_ROW row_ = nullptr;
  unsigned long* lengths_ = nullptr;
  std::vector<Column> cols_;
  bool drained_ = false;
  support::Error err_;
};

class MyConn final : public ClientConn {
 public:
  // `cfg` and `attempt`: how it was made, for the second connection that
  // cancels a statement (the password is wiped when it closes).
  MyConn(MYSQL* m, services::ConnectionSettings cfg, Attempt attempt)
      : m_(m),
        fd_(static_cast<SocketHandle>(libs::my().mysql_get_socket(m))),
        cfg_(std::move(cfg)),
        attempt_(std::move(attempt)),
        shutdown_(fd_) {}
  ~MyConn() override { (void)Close(); }  // nobody is left to hear a close failure

  support::Result<std::unique_ptr<Rows>> Query(std::string_view sql) override {
    if (!m_) return support::Fail(support::Error::New("sql: database is closed"));
    // The library waits for the server inside its calls, where no deadline
    // reaches: the action's bound ends those waits from its own thread.
    if (attempt_.action && !expiry_) expiry_.emplace(attempt_.action->OnExpiry([this] { Interrupt(); }));
    if (libs::my().mysql_real_query(m_, sql.data(), sql.size()) != 0) {
      auto err = MyError(m_);
      DrainResults(m_);
      return support::Fail(err);
    }
    MYSQL_RES* res = libs::my().mysql_use_result(m_);
    if (!res && libs::my().mysql_field_count(m_) != 0) return support::Fail(MyError(m_));
    // No result set: MyRows with no columns still drains the batch.
    return std::unique_ptr<Rows>(new MyRows(m_, res));
  }

  void Abandon() override {
    Kill();
    ShutdownSocket(fd_);
  }

  support::Error Close() override {
    shutdown_.Closing();
    expiry_.reset();  // waits for an interrupt that is running
    if (m_) libs::my().mysql_close(m_);
    m_ = nullptr;
    services::Wipe(cfg_);
    return {};
  }

 private:
  // KILL QUERY on a connection of its own (the protocol has no other way),
  // made within the cancel's wait. Once only.
  void Kill() {
    std::call_once(killed_, [this] {
      const unsigned long id = libs::my().mysql_thread_id(m_);
      Attempt attempt = attempt_;
      attempt.action = nullptr;
      auto killer = MysqlClient().Connect(cfg_, attempt,
                                          std::chrono::steady_clock::now() + support::ActionDeadline::kCancelWait);
      if (killer) (void)(*killer)->Query(fmt::format("KILL QUERY {}", id));
    });
  }

  // On the bound's thread: the statement killed, then the server's answer
  // (its end, or the error) awaited for the rest of the cancel's wait;
  // past it the socket is shut down, which ends the library's wait even
  // when the server can answer nothing.
  void Interrupt() {
    const auto until = std::chrono::steady_clock::now() + support::ActionDeadline::kCancelWait;
    Kill();
    shutdown_.WaitOrShutdown(until);
  }

  MYSQL* m_;
  SocketHandle fd_;
  services::ConnectionSettings cfg_;
  Attempt attempt_;
  std::once_flag killed_;
  LateShutdown shutdown_;
  std::optional<support::ActionDeadline::Registration> expiry_;
};

class Mysql final : public Client {
 public:
  support::Result<std::unique_ptr<ClientConn>> Connect(const services::ConnectionSettings& cfg,
                                                       const Attempt& attempt, Deadline deadline) const override {
    if (auto lib = libs::LoadMariadb(); !lib) return support::Fail(lib.error());
    const bool tls = attempt.mode != AttemptMode::kPlainSecond;
    static std::once_flag once;
    std::call_once(once, [] { libs::my().mysql_server_init(0, nullptr, nullptr); });

    unsigned port = 0;
    {
      const auto* b = cfg.Port.data();
      const auto* e = b + cfg.Port.size();
      auto r = std::from_chars(b, e, port);
      if (cfg.Port.empty() || r.ec != std::errc() || r.ptr != e || port > 65535) {
        return support::Fail(support::Error::Format("invalid port {}", support::Quote(cfg.Port)));
      }
    }

    const std::string rootsFolder = trust::MachineRootsFolder();
    MYSQL* m = libs::my().mysql_init(nullptr);
    if (!m) return support::Fail(support::Error::New("out of memory"));
    auto fail = [&](support::Error e) {
      libs::my().mysql_close(m);
      return support::Fail(std::move(e));
    };

    // Always TCP: the library would take "localhost" as its Unix socket.
    const unsigned proto = MYSQL_PROTOCOL_TCP;
    libs::my().mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
    const unsigned timeout = 5;
    libs::my().mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // A server must not be able to make the client read local files.
    const my_bool no = 0, yes = 1;
    libs::my().mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no);
    libs::my().mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (tls) {
      // Enforcing alone would quietly fall back to plain text against a
      // server without TLS; verification makes it a hard requirement, and
      // the cipher is checked after connecting. The chain and the names
      // are checked in the handshake by the plugin (tls_verify.h), against
      // the operator's roots in the verified mode, else the machine's store;
      // the library's own check of the name follows.
      libs::my().mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes);
      libs::my().mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
      // The library is told where the roots are without reading them all
      // (the chain is the plugin's to check): the operator's CA file, or the
      // machine's hashed folder. Told nothing, it would parse the machine's
      // whole CA bundle at every connection (some 20 ms of CPU).
      if (!attempt.caFile.empty()) {
        libs::my().mysql_optionsv(m, MYSQL_OPT_SSL_CA, attempt.caFile.c_str());
      } else if (!rootsFolder.empty()) {
        libs::my().mysql_optionsv(m, MYSQL_OPT_SSL_CAPATH, rootsFolder.c_str());
      }
    } else {
      libs::my().mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &no);
      // Without TLS nothing proves who answers: only methods that prove the
      // password without handing it over are allowed (not mysql_clear_password,
      // nor caching_sha2_password, whose full exchange encrypts the password
      // to a key the server itself supplies).
      libs::my().mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, kChallengeResponseOnly);
    }
    libs::my().mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0);

    WireGuard::Options options;
    options.verifyHandshake = tls;
    options.roots = attempt.roots;
    WireGuard guard(std::move(options), [&cfg] { return Peer{cfg.Server, cfg.Port}; });
    MYSQL* ret = nullptr;
    const char* db = cfg.DBName.empty() ? nullptr : cfg.DBName.c_str();
    int status = libs::my().mysql_real_connect_start(&ret, m, cfg.Server.c_str(), cfg.User.c_str(), cfg.Password.c_str(),
                                          db, port, nullptr, CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS);
    while (status) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(support::Error::New("context deadline exceeded"));
      long long wait = left.count();
      if (status & MYSQL_WAIT_TIMEOUT) wait = std::min<long long>(wait, libs::my().mysql_get_timeout_value_ms(m));
      PollFd pfd = PollFor(static_cast<SocketHandle>(libs::my().mysql_get_socket(m)), 0);
      if (status & MYSQL_WAIT_READ) pfd.events |= kPollIn;
      if (status & MYSQL_WAIT_WRITE) pfd.events |= kPollOut;
      if (status & MYSQL_WAIT_EXCEPT) pfd.events |= kPollUrgent;
      const int n = PollOne(pfd, static_cast<int>(wait));
      if (n < 0 && PollInterrupted()) continue;
      int event = 0;
      if (n == 0) {
        if (!(status & MYSQL_WAIT_TIMEOUT)) continue;  // our own deadline is checked above
        event = MYSQL_WAIT_TIMEOUT;
      } else if (n > 0) {
        if (pfd.revents & (kPollIn | kPollHangUp | kPollError)) event |= MYSQL_WAIT_READ;
        if (pfd.revents & kPollOut) event |= MYSQL_WAIT_WRITE;
        if (pfd.revents & kPollUrgent) event |= MYSQL_WAIT_EXCEPT;
      } else {
        return fail(support::Error::New(PollFailure()));
      }
      status = libs::my().mysql_real_connect_cont(&ret, m, event);
    }
    if (!ret) {
      if (auto refused = guard.Refusal()) return fail(refused);
      if (!tls && libs::my().mysql_errno(m) == CR_PLUGIN_NOT_ALLOWED) return fail(ErrClearTextPassword);
      return fail(MyError(m));
    }
    if (tls && !libs::my().mysql_get_ssl_cipher(m)) return fail(support::Error::New("tls: the server did not use TLS"));
    EnableKeepalive(static_cast<SocketHandle>(libs::my().mysql_get_socket(m)));
    return std::unique_ptr<ClientConn>(new MyConn(m, cfg, attempt));
  }
};

}  // namespace

const Client& MysqlClient() {
  static const Mysql client;
  return client;
}

}  // namespace database

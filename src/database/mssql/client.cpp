// SQL Server through FreeTDS db-lib (TDS 7.4): each login attempt with its
// own FreeTDS configuration (settings_file.h), the password in the login
// record only; rows as db-lib hands them over (rows.h).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <sybfront.h>
#include <sybdb.h>

#include "database/client.h"
#include "database/guard/wire_guard.h"
#include "database/libraries/client_libraries.h"
#include "database/mssql/dblib_handlers.h"
#include "database/mssql/rows.h"
#include "database/mssql/settings_file.h"
#include "database/net/late_shutdown.h"
#include "database/net/socket.h"
#include "support/gotext.h"

namespace database {
namespace mssql {
namespace {

support::Error LoginError(const services::ConnectionSettings& cfg, const WireGuard& guard) {
  if (const auto refused = guard.Refusal()) {
    if (refused.Is(ErrNoEncryption)) {
      return support::Error::Format("mssql: the server at {}:{} does not support encryption; the login was not sent",
                                    cfg.Server, cfg.Port);
    }
    if (refused.Is(ErrLoginOnlyEncryption)) {
      return support::Error::Format(
          "mssql: the server at {}:{} would encrypt only the login, and this connection must be encrypted whole; "
          "the login was not sent",
          cfg.Server, cfg.Port);
    }
    if (refused.Is(ErrUnreadablePrelogin)) {
      return support::Error::Format(
          "mssql: the pre-login answer of the server at {}:{} cannot be read; the login was not sent", cfg.Server,
          cfg.Port);
    }
    return support::Error::Format("mssql: {}", refused);
  }
  if (!CurrentMessages().server.empty()) return support::Error::Format("mssql: login error: {}", CurrentMessages().server);
  if (CurrentMessages().library.empty()) return support::Error::New("mssql: login failed");
  // db-lib names the server by its configuration section; name the address.
  std::string text = CurrentMessages().library;
  const std::string section = "(" + std::string(kSection) + ")";
  if (const auto at = text.find(section); at != std::string::npos) {
    text.replace(at, section.size(), "(" + cfg.Server + ":" + cfg.Port + ")");
  }
  return support::Error::Format("mssql: {}", text);
}

class MsConn final : public ClientConn {
 public:
  MsConn(DBPROCESS* p, const support::ActionDeadline* action)
      : p_(p), shutdown_(static_cast<SocketHandle>(libs::syb().dbiordesc(p))) {
    bound_.action = action;
    WatchBound(p_, &bound_);
  }
  // A destructor has no one to report a close failure to.
  ~MsConn() override { (void)Close(); }

  support::Result<std::unique_ptr<Rows>> Query(std::string_view sql) override {
    if (!p_ || libs::syb().dbdead(p_)) return support::Fail(support::Error::New("sql: database is closed"));
    // A server that does not acknowledge the attention within a second is
    // given up: its socket is shut down from the bound's own thread.
    if (bound_.action && !expiry_) {
      expiry_.emplace(bound_.action->OnExpiry([this] {
        shutdown_.WaitOrShutdown(std::chrono::steady_clock::now() + support::ActionDeadline::kCancelWait);
      }));
    }
    CurrentMessages().Clear();
    const std::string text(sql);
    if (libs::syb().dbcmd(p_, text.c_str()) == FAIL || libs::syb().dbsqlexec(p_) == FAIL) {
      auto err = QueryError();
      Drain(p_);
      return support::Fail(err);
    }
    // The first result that has columns; statements before it (updates,
    // declarations) have run and yield none.
    RETCODE rc;
    while ((rc = libs::syb().dbresults(p_)) != NO_MORE_RESULTS) {
      if (rc == FAIL) {
        auto err = QueryError();
        Drain(p_);
        return support::Fail(err);
      }
      if (libs::syb().dbnumcols(p_) > 0) return NewRows(p_);
    }
    return NewRows(nullptr);
  }

  // The attention, and the rest of the answer dropped.
  void Abandon() override {
    if (p_ && !libs::syb().dbdead(p_)) libs::syb().dbcancel(p_);
  }

  support::Error Close() override {
    shutdown_.Closing();
    expiry_.reset();  // waits for an interrupt that is running
    if (p_) libs::syb().dbclose(p_);
    p_ = nullptr;
    return {};
  }

 private:
  DBPROCESS* p_;
  Bound bound_;
  LateShutdown shutdown_;
  std::optional<support::ActionDeadline::Registration> expiry_;
};

// dbopen's third argument: whether the Microsoft flavour of db-lib is
// wanted (the header's MSDBLIB switch).
#ifdef MSDBLIB
constexpr int kMicrosoftDbLib = 1;
#else
constexpr int kMicrosoftDbLib = 0;
#endif

class Mssql final : public Client {
 public:
  support::Result<std::unique_ptr<ClientConn>> Connect(const services::ConnectionSettings& cfg,
                                                       const Attempt& attempt, Deadline deadline) const override {
    if (auto lib = libs::LoadSybdb(); !lib) return support::Fail(lib.error());
    const bool verified = attempt.mode != AttemptMode::kPlainSecond;
    if (!StartDbLib()) return support::Fail(support::Error::New("mssql: db-lib did not initialise"));

    // Checked before they enter the configuration file, where a line break
    // or a separator would add a setting of its own.
    if (!ValidHost(cfg.Server)) {
      return support::Fail(support::Error::Format("mssql: invalid server name {}", support::Quote(cfg.Server)));
    }
    if (!ValidPort(cfg.Port)) {
      return support::Fail(support::Error::Format("mssql: invalid port {}", support::Quote(cfg.Port)));
    }

    SettingsFile conf;
    if (auto err = conf.Write(SettingsText(cfg, attempt))) return support::Fail(err);

    LOGINREC* login = libs::syb().dblogin();
    if (!login) return support::Fail(support::Error::New("mssql: out of memory"));
    libs::syb().dbsetlname(login, cfg.User.c_str(), DBSETUSER);
    libs::syb().dbsetlname(login, cfg.Password.c_str(), DBSETPWD);
    if (!cfg.DBName.empty()) libs::syb().dbsetlname(login, cfg.DBName.c_str(), DBSETDBNAME);
    libs::syb().dbsetlname(login, "UTF-8", DBSETCHARSET);
    libs::syb().dbsetlversion(login, DBVERSION_74);
    libs::syb().dbsetlbool(login, TRUE, DBSETREADONLY);

    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    libs::syb().dbsetlogintime(static_cast<int>(std::max<std::chrono::seconds::rep>(left.count(), 1)));
    std::string confPath = conf.path();
    libs::syb().dbsetifile(confPath.data());

    CurrentMessages().Clear();
    WireGuard::Options options;
    options.reads = WireGuard::Reads::kTdsPrelogin;
    options.wholeConnection = verified;
    options.verifyHandshake = verified;
    options.roots = attempt.roots;
    WireGuard guard(std::move(options), [&cfg] { return Peer{cfg.Server, cfg.Port}; });
    DBPROCESS* p = libs::syb().tdsdbopen(login, std::string(kSection).c_str(), kMicrosoftDbLib);
    libs::syb().dbloginfree(login);  // clears its copy of the password
    if (!p) {
      auto err = LoginError(cfg, guard);
      CurrentMessages().Clear();
      return support::Fail(err);
    }
    EnableKeepalive(static_cast<SocketHandle>(libs::syb().dbiordesc(p)));
    return std::unique_ptr<ClientConn>(new MsConn(p, attempt.action));
  }
};

}  // namespace
}  // namespace mssql

const Client& MssqlClient() {
  static const mssql::Mssql client;
  return client;
}

}  // namespace database

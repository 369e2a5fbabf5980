#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "database/client.h"
#include "database/database.h"
#include "database/format.h"
#include "support/files.h"
#include "support/memory_tuning.h"
#include "trust/trust.h"

namespace database {

const support::Error ErrQueryResultEmpty = support::Error::New("query result is empty");
const support::Error ErrClearTextPassword =
    support::Error::New("the server asked for the password in clear text on a connection without TLS; not sent");

namespace {

constexpr auto kAttemptTimeout = std::chrono::seconds(5);

// The client libraries look host names up with blocking calls that no
// deadline reaches: a resolver that never answers would hold the attempt
// for as long as the system's own retries take. The name is looked up first
// on a thread of its own, within the attempt's deadline; the library's own
// lookup then meets the same quick answer (or the system's cache). Whether
// the name exists is left to the library to report, in its own words.
bool LookedUpWithin(const std::string& host, Deadline deadline) {
  unsigned char addr[sizeof(in6_addr)];
  if (host.empty() || inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    return true;
  }
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
#ifdef _WIN32
  // Winsock answers nothing before it is started; the client libraries
  // start it again themselves, which only counts up.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return true;
#endif
  auto state = std::make_shared<Lookup>();
  try {
    // Detached: a lookup that never ends must not hold up the process's exit.
    std::thread([state, host] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) freeaddrinfo(found);
      std::lock_guard lock(state->mu);
      state->done = true;
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return true;  // no thread to spare: the library looks the name up itself
  }
  std::unique_lock lock(state->mu);
  return state->cv.wait_until(lock, deadline, [&] { return state->done; });
}

// One login attempt, bounded to kAttemptTimeout from its start (and by the
// action's bound): the name lookup first, then the client's connect and
// login.
support::Result<std::unique_ptr<ClientConn>> ConnectAttempt(Kind kind, const services::ConnectionSettings& cfg,
                                                            const Attempt& attempt) {
  auto deadline = std::chrono::steady_clock::now() + kAttemptTimeout;
  if (attempt.action) deadline = attempt.action->Bound(deadline);
  if (!LookedUpWithin(cfg.Server, deadline)) return support::Fail(support::Error::New("context deadline exceeded"));
  return ClientOf(kind).Connect(cfg, attempt, deadline);
}

// Far above any CA bundle (Debian's, of some 140 roots, is 200 KB).
constexpr std::size_t kMaxCaFileBytes = std::size_t{16} << 20;

// The verified mode's one attempt: the operator's CA file, read now, or the
// machine's store.
support::Result<Attempt> VerifiedAttempt(const std::string& caFile) {
  Attempt attempt{AttemptMode::kVerified, {}, caFile};
  if (caFile.empty()) return attempt;
  auto pem = support::ReadFile(caFile, kMaxCaFileBytes);
  if (!pem) return support::Fail(support::Error::Format("dbTLS.caFile: {}", pem.error()));
  if (trust::DerChain(*pem).empty()) {
    return support::Fail(support::Error::Format("dbTLS.caFile: {} holds no certificate", caFile));
  }
  attempt.roots.pem = std::move(*pem);
  return attempt;
}

}  // namespace

std::optional<Kind> KindNamed(std::string_view type) {
  if (type == "mysql") return Kind::Mysql;
  if (type == "postgres") return Kind::Postgres;
  if (type == "mssql") return Kind::Mssql;
  return std::nullopt;
}

const Client& ClientOf(Kind kind) {
  switch (kind) {
    case Kind::Mysql: return MysqlClient();
    case Kind::Postgres: return PostgresClient();
    case Kind::Mssql: return MssqlClient();
  }
  return PostgresClient();  // not reached: every kind is listed
}

SqlDriver::SqlDriver(TlsPolicy tls, const support::ActionDeadline* deadline, std::int64_t maxResultSizeMB)
    : tls_(std::move(tls)), deadline_(deadline), maxResultSizeMB_(maxResultSizeMB) {}
SqlDriver::~SqlDriver() = default;

support::Error SqlDriver::Open(const services::ConnectionSettings& config) {
  // Everything but the password: it is needed only to log in, here, from
  // the caller's copy (which the caller wipes).
  Cfg = services::ConnectionSettings{config.Type, config.Server, config.Port, config.User, {}, config.DBName};
  const auto kind = KindNamed(Cfg.Type);
  if (!kind) return support::Error::New("unsupported database");
  kind_ = *kind;
  Conn.reset();
  // A wait the action's bound ended reads as such, whatever the client
  // said, and nothing more is tried.
  const auto timedOut = [&] { return deadline_ && deadline_->Passed(); };
  if (tls_.verify) {
    // No second attempt: a server that cannot prove itself gets nothing.
    auto attempt = VerifiedAttempt(tls_.caFile);
    if (!attempt) return attempt.error();
    attempt->action = deadline_;
    auto only = ConnectAttempt(kind_, config, *attempt);
    if (!only) return timedOut() ? deadline_->TimedOut() : only.error();
    Conn = std::move(*only);
    return {};
  }
  auto first = ConnectAttempt(kind_, config, Attempt{AttemptMode::kTlsFirst, {}, {}, deadline_});
  if (first) {
    Conn = std::move(*first);
    return {};
  }
  if (timedOut()) return deadline_->TimedOut();
  // Whatever the first failure was (no TLS, refused certificate, wrong
  // password, time-out), try once more without TLS and report that attempt.
  auto second = ConnectAttempt(kind_, config, Attempt{AttemptMode::kPlainSecond, {}, {}, deadline_});
  if (!second) return timedOut() ? deadline_->TimedOut() : second.error();
  Conn = std::move(*second);
  return {};
}

support::Error SqlDriver::Close() {
  if (!Conn) return {};
  auto err = Conn->Close();
  Conn.reset();
  return err;
}

support::Result<ResultSet> SqlDriver::ExecSQL(std::string_view sql, pipeline::Pipe pipe,
                                           const support::Sender<tarnwell::Data::Metadata>& metadata) {
  if (!Conn) return support::Fail(support::Error::New("sql: database is closed"));
  // A failure after the action's bound passed is the bound's doing: the
  // client has asked the server to cancel the statement by then.
  const auto failed = [&](support::Error err) {
    if (deadline_ && deadline_->Passed()) {
      return support::Fail(support::Error::Format("{}; the statement was cancelled", deadline_->TimedOut()));
    }
    return support::Fail(std::move(err));
  };
  auto rows = Conn->Query(sql);
  if (!rows) return failed(rows.error());
  Rows& rs = **rows;
  const auto& cols = rs.Columns();
  if (cols.empty()) return support::Fail(ErrQueryResultEmpty);

  if (!metadata.send(formatMeta(cols), pipe.Done())) return ResultSet{};

  std::vector<std::string> typeNames;
  typeNames.reserve(cols.size());
  for (const auto& c : cols) typeNames.push_back(c.typeName);
  const std::vector<Scan> scans = makeScan(kind_, typeNames);

  // Columns whose values go out as received when they are valid UTF-8. A
  // value the result set can pack is ASCII, so it needs no further check;
  // one it cannot pack is not tried again.
  std::vector<char> asReceived(scans.size());
  for (std::size_t i = 0; i < scans.size(); ++i) asReceived[i] = sentAsReceived(kind_, scans[i]);

  const std::uint64_t cap =
      maxResultSizeMB_ > 0 ? static_cast<std::uint64_t>(maxResultSizeMB_) << 20 : ~std::uint64_t{0};
  ResultSet out(cols.size());
  try {
    std::string scratch;
    // A result past a megabyte goes out as many chunks, built (with gRPC's
    // frames) in heap memory the process has not touched yet: for a million
    // rows, some 100 of the sending phase's 170 page faults, each a costly
    // exit on a virtual machine. Made resident in one call while the database
    // is still sending, they cost nothing there.
    constexpr std::size_t kSendingHeap = std::size_t{1} << 20;
    bool sendingHeapResident = false;
    while (rs.Next()) {
      // Each value is copied once, from the client library into the result.
      for (std::size_t i = 0; i < scans.size(); ++i) {
        const auto raw = rs.Value(i);
        if (asReceived[i] && raw) {
          if (!out.AppendPacked(*raw)) out.AppendPlain(valueText(kind_, scans[i], raw, scratch));
        } else {
          out.Append(valueText(kind_, scans[i], raw, scratch));
        }
      }
      out.EndRow();
      if (out.ValueBytes() > cap) {
        Conn->Abandon();
        return support::Fail(support::Error::Format(
            "the result passed maxResultSizeMB ({} MiB) and was abandoned; the statement was cancelled",
            maxResultSizeMB_));
      }
      if (!sendingHeapResident && out.Rows() % 4096 == 0 && out.StoredBytes() > kSendingHeap) {
        support::PrefaultHeap(kSendingHeap);
        sendingHeapResident = true;
      }
    }
  } catch (const std::bad_alloc&) {
    // The rows read so far go first: the report and the record need a
    // little memory of their own.
    out = ResultSet();
    Conn->Abandon();
    return support::Fail(support::Error::New("the result did not fit in memory; the statement was cancelled"));
  }
  // A failure while reading rows fails the query; the rows read so far are
  // of no use to the caller.
  if (auto err = rs.Err()) return failed(err);
  return out;
}

void SqlDriver::ProcessData(pipeline::Pipe pipe, const ResultSet& rows) {
  auto batch = pipe.Lock();
  for (auto r = rows.Read(); !r.Done();) {
    if (!batch.PutRun([&r](pipeline::Chunk& c, std::int64_t below, std::int64_t belowWire, pipeline::Chunk::Mark& last) {
          return r.WriteRows(c, below, belowWire, last);
        }))
      return;
  }
}

std::unique_ptr<Driver> New(TlsPolicy tls, const support::ActionDeadline* deadline, std::int64_t maxResultSizeMB) {
  return std::make_unique<SqlDriver>(std::move(tls), deadline, maxResultSizeMB);
}

}  // namespace database

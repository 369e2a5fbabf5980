// SQL Server through FreeTDS db-lib (TDS 7.4). Each login attempt gets its
// own FreeTDS configuration, because this db-lib version takes the
// encryption mode and the CA setting only from a configuration file
// (DBSETENCRYPT does nothing); user, password and database go into the
// login record, so the configuration never holds a secret. Values come raw
// from db-lib and are rendered here into their native text forms
// (mssql_types.h).

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <sddl.h>

#include <openssl/ssl.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sybfront.h>
#include <sybdb.h>

#include "database/client.h"
#include "database/libraries/client_libraries.h"
#include "database/values/mssql_types.h"
#include "database/mssql/variant.h"
#include "database/guard/peer_trust.h"
#include "database/net/socket_options.h"
#include "trust/trust.h"
#include "database/guard/wire_guard.h"
#include "support/gofloat.h"
#include "support/gotext.h"

namespace database {
namespace {

// What db-lib reported during the current call. The handlers are
// process-wide; a process serves one request on one thread at a time.
struct Messages {
  std::string server;   // the last server error (severity above 10)
  std::string library;  // the last db-lib error
  void Clear() {
    server.clear();
    library.clear();
  }
};
thread_local Messages tMessages;

// What the action's bound does to a connection's waits: db-lib asks
// Interrupted() every second while it waits for the server; once the bound
// has passed, the first time-out that follows sends the server an
// attention (it cancels the statement), and a wait that goes on past it is
// given up.
struct Bound {
  const support::ActionDeadline* action = nullptr;
  bool attentionSent = false;
};

int Interrupted(void* p) {
  const auto* b = reinterpret_cast<const Bound*>(libs::syb().dbgetuserdata(static_cast<DBPROCESS*>(p)));
  return b && b->action && b->action->Passed() ? TRUE : FALSE;
}
int OnInterrupt(void*) { return INT_CANCEL; }

int OnError(DBPROCESS* p, int, int dberr, int oserr, char* dberrstr, char* oserrstr) {
  if (dberr == SYBETIME && p) {
    auto* b = reinterpret_cast<Bound*>(libs::syb().dbgetuserdata(p));
    if (b && b->action && b->action->Passed() && !b->attentionSent) {
      b->attentionSent = true;
      return INT_TIMEOUT;  // db-lib sends the attention and waits on
    }
  }
  std::string text = dberrstr ? dberrstr : "db-lib error";
  // A time-out's system error is only the pending connect's EINPROGRESS.
  if (dberr != SYBETIME && oserr != DBNOERR && oserrstr && *oserrstr) {
    text += " (";
    text += SystemWordsFor(oserr, oserrstr);
    text += ")";
  }
  // The first failure is the cause; later ones tend to restate it.
  if (tMessages.library.empty()) tMessages.library = std::move(text);
  return INT_CANCEL;
}

int OnMessage(DBPROCESS*, DBINT, int, int severity, char* msgtext, char*, char*, int) {
  // Severity 10 and below are informational (database context changes).
  if (severity > 10 && msgtext) tMessages.server = msgtext;
  return 0;
}

// The configuration section every attempt's file holds.
constexpr std::string_view kSection = "tarnwell";

support::Error LoginError(const services::ConnectionSettings& cfg, const WireGuard& guard) {
  if (const auto refused = guard.Refusal()) {
    if (refused == ErrNoEncryption) {
      return support::Error::Format("mssql: the server at {}:{} does not support encryption; the login was not sent",
                                    cfg.Server, cfg.Port);
    }
    if (refused == ErrLoginOnlyEncryption) {
      return support::Error::Format(
          "mssql: the server at {}:{} would encrypt only the login, and this connection must be encrypted whole; "
          "the login was not sent",
          cfg.Server, cfg.Port);
    }
    if (refused == ErrUnreadablePrelogin) {
      return support::Error::Format(
          "mssql: the pre-login answer of the server at {}:{} cannot be read; the login was not sent", cfg.Server,
          cfg.Port);
    }
    return support::Error::Format("mssql: {}", refused);
  }
  if (!tMessages.server.empty()) return support::Error::Format("mssql: login error: {}", tMessages.server);
  if (tMessages.library.empty()) return support::Error::New("mssql: login failed");
  // db-lib names the server by its configuration section; name the address.
  std::string text = tMessages.library;
  const std::string section = "(" + std::string(kSection) + ")";
  if (const auto at = text.find(section); at != std::string::npos) {
    text.replace(at, section.size(), "(" + cfg.Server + ":" + cfg.Port + ")");
  }
  return support::Error::Format("mssql: {}", text);
}

support::Error QueryError() {
  if (!tMessages.server.empty()) return support::Error::Format("mssql: {}", tMessages.server);
  if (!tMessages.library.empty()) return support::Error::Format("mssql: {}", tMessages.library);
  return support::Error::New("mssql: query failed");
}

// Host names, IPv4 and IPv6 literals; nothing that could end a line or a
// setting in the configuration file.
bool ValidHost(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':';
  });
}

bool ValidPort(std::string_view p) {
  unsigned v = 0;
  auto r = std::from_chars(p.data(), p.data() + p.size(), v);
  return !p.empty() && r.ec == std::errc() && r.ptr == p.data() + p.size() && v >= 1 && v <= 65535;
}

// CA file for a verified attempt; "system" means the system's roots. The
// plugin checks the chain itself in the handshake (tds_hooks.h), but
// FreeTDS verifies only when it is given a file it can load.
std::string CaFile(const Attempt& attempt) {
  if (!attempt.caFile.empty()) return attempt.caFile;
  const std::string& forTests = DatabaseRootsForTests();
  return forTests.empty() ? "system" : forTests;
}

#ifdef _WIN32
// What FreeTDS reads for the attempt under way on this thread.
thread_local const std::string* tConfText = nullptr;
// The name the attempt's configuration goes by: not a path a file could have.
constexpr const char* kConfName = "<tarnwell attempt configuration>";

// One attempt's configuration: FreeTDS's fopen() of its configuration file
// is the plugin's here (tw_freetds_fopen below), which hands it the text in
// a file that lives only while FreeTDS reads it.
class ConfFile {
 public:
  ~ConfFile() { tConfText = nullptr; }
  support::Error Write(std::string text) {
    text_ = std::move(text);
    tConfText = &text_;
    return {};
  }
  std::string path() const { return kConfName; }

 private:
  std::string text_;
};
#else
// One attempt's configuration, in memory only: a file without a name that
// db-lib opens through /proc, so nothing is left behind whatever ends the
// process.
class ConfFile {
 public:
  ~ConfFile() {
    if (fd_ >= 0) close(fd_);
  }
  support::Error Write(const std::string& text) {
    fd_ = memfd_create("tw-freetds", MFD_CLOEXEC);
    if (fd_ < 0) return support::Error::Format("mssql: configuration file: {}", std::strerror(errno));
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return support::Error::Format("mssql: configuration file: {}", std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
  std::string path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};
#endif

// Every attempt requires encryption, so the login, which carries the
// password, always travels in TLS (a server that supports none is refused
// before it: WireGuard). The first attempt, and the verified mode's only
// one, verify the certificate and its name, and need the whole connection
// encrypted; the default second attempt takes any certificate, as SQL
// Server's own self-signed one usually is, and a server that encrypts the
// login alone.
std::string ConfText(const services::ConnectionSettings& cfg, const Attempt& attempt) {
  std::string s = "[" + std::string(kSection) + "]\n\thost = " + cfg.Server + "\n\tport = " + cfg.Port +
                  "\n\ttds version = 7.4\n\tencryption = require\n";
  if (attempt.mode != AttemptMode::kPlainSecond) {
    s += "\tca file = " + CaFile(attempt) + "\n\tcheck certificate hostname = yes\n";
  }
  return s;
}

using mssql::Render;

template <class T>
T Load(const BYTE* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Digits of each numeric precision, with the sign byte (db-lib's layout).
int NumericBytes(int precision) {
  static constexpr unsigned char kBytes[] = {1,  2,  2,  3,  3,  4,  4,  4,  5,  5,  6,  6,  6,
                                             7,  7,  8,  8,  9,  9,  9,  10, 10, 11, 11, 11, 12,
                                             12, 13, 13, 14, 14, 14, 15, 15, 16, 16, 16, 17, 17};
  if (precision < 1 || precision > 38) return 17;
  return kBytes[precision];
}

// Appends the native text of one non-NULL value.
void RenderValue(Render r, int scale, const BYTE* p, DBINT len, std::string& out) {
  const auto n = static_cast<std::size_t>(len);
  auto integer = [&](auto v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  };
  switch (r) {
    case Render::Int:
      if (n == 1) return integer(static_cast<unsigned>(p[0]));  // TINYINT is unsigned
      if (n == 2) return integer(Load<std::int16_t>(p));
      if (n == 4) return integer(Load<std::int32_t>(p));
      if (n == 8) return integer(Load<std::int64_t>(p));
      break;
    case Render::Bit:
      if (n >= 1) {
        out.append(p[0] ? "true" : "false");
        return;
      }
      break;
    case Render::Real:
      if (n == 4) return support::AppendFloat32(out, Load<float>(p));
      break;
    case Render::RealWidened:
      if (n == 4) return support::AppendFloat64(out, static_cast<double>(Load<float>(p)));
      break;
    case Render::Float:
      if (n == 8) return support::AppendFloat64(out, Load<double>(p));
      if (n == 4) return support::AppendFloat64(out, static_cast<double>(Load<float>(p)));
      break;
    case Render::Money:
      if (n == 8) {
        const DBMONEY m = Load<DBMONEY>(p);
        return mssql::AppendMoney(out, static_cast<std::int64_t>(static_cast<std::uint64_t>(
                                           static_cast<std::uint32_t>(m.mnyhigh)) << 32 | m.mnylow));
      }
      if (n == 4) return mssql::AppendMoney(out, Load<DBMONEY4>(p).mny4);
      break;
    case Render::DateTime:
      if (n == 8) {
        const DBDATETIME d = Load<DBDATETIME>(p);
        return mssql::AppendDateTimeText(out, d.dtdays,
                                         mssql::DateTimeTicksTo100ns(static_cast<std::uint32_t>(d.dttime)), 0);
      }
      if (n == 4) {
        const DBDATETIME4 d = Load<DBDATETIME4>(p);
        return mssql::AppendDateTimeText(out, d.days, static_cast<std::uint64_t>(d.minutes) * 600000000ULL, 0);
      }
      break;
    case Render::DateTimeAll:
      if (n >= sizeof(DBDATETIMEALL)) {
        const DBDATETIMEALL d = Load<DBDATETIMEALL>(p);
        const int offset = d.has_offset ? d.offset : 0;
        // The date and time travel in UTC beside the offset; the wall clock
        // is what SQL Server shows.
        const std::int64_t local = static_cast<std::int64_t>(d.time) + std::int64_t{offset} * 600000000LL;
        const std::int64_t day = 864000000000LL;
        const std::int64_t shift = local >= 0 ? local / day : -((-local + day - 1) / day);
        return mssql::AppendDateTimeText(out, std::int64_t{d.date} + shift,
                                         static_cast<std::uint64_t>(local - shift * day), offset);
      }
      break;
    case Render::Decimal:
      if (n >= 2) {
        const DBNUMERIC num = Load<DBNUMERIC>(p);
        const auto bytes = static_cast<std::size_t>(NumericBytes(num.precision));
        return mssql::AppendDecimal(out, num.array[0] == 1,
                                    std::span<const unsigned char>(num.array + 1, bytes - 1), scale);
      }
      break;
    case Render::Bytes:
    case Render::Variant:  // handled by its row, which knows the base type
      out.append(reinterpret_cast<const char*>(p), n);
      return;
  }
  // A length this type never has: keep the bytes rather than guess.
  out.append(reinterpret_cast<const char*>(p), n);
}

// Reads and discards whatever the current batch still sends.
void Drain(DBPROCESS* p) {
  RETCODE rc;
  while (!libs::syb().dbdead(p) && (rc = libs::syb().dbresults(p)) != NO_MORE_RESULTS) {
    if (rc == SUCCEED) libs::syb().dbcanquery(p);
  }
}

class MsRows final : public Rows {
 public:
  explicit MsRows(DBPROCESS* p) : p_(p) {
    if (!p_) return;
    const int n = libs::syb().dbnumcols(p_);
    cols_.reserve(static_cast<std::size_t>(n));
    for (int i = 1; i <= n; ++i) {
      DBCOL2 info{};
      info.SizeOfStruct = sizeof info;
      int wireType = 0, wireLength = 0;
      if (libs::syb().dbtablecolinfo(p_, i, reinterpret_cast<DBCOL*>(&info)) == SUCCEED) {
        wireType = info.ServerType;
        wireLength = info.ServerMaxLength;
      }
      // db-lib reports no server type for XML; it is the one type handed
      // over as text without one.
      if (wireType == 0 && libs::syb().dbcoltype(p_, i) == SYBTEXT) wireType = 0xF1;
      const mssql::WireType& type = mssql::WireTypeOf(wireType, wireLength);
      const char* name = libs::syb().dbcolname(p_, i);
      cols_.push_back(Column{name ? name : "", std::string(type.name)});
      const DBTYPEINFO* ti = libs::syb().dbcoltypeinfo(p_, i);
      renders_.push_back(type.render);
      scales_.push_back(ti ? ti->scale : 0);
    }
    spans_.resize(cols_.size());
  }
  ~MsRows() override { Finish(); }

  const std::vector<Column>& Columns() const override { return cols_; }

  bool Next() override {
    if (!p_) return false;
    for (;;) {
      const STATUS s = libs::syb().dbnextrow(p_);
      if (s == REG_ROW) break;
      if (s == NO_MORE_ROWS) {
        // A statement that fails after some rows ends them normally and
        // leaves its error in the messages.
        if (!tMessages.server.empty()) err_ = QueryError();
        Finish();
        return false;
      }
      if (s == FAIL) {
        err_ = QueryError();
        Finish();
        return false;
      }
      // Compute rows (COMPUTE BY) are not part of the result set.
    }
    buf_.clear();
    for (std::size_t i = 0; i < cols_.size(); ++i) {
      const int col = static_cast<int>(i) + 1;
      const BYTE* data = libs::syb().dbdata(p_, col);
      const DBINT len = libs::syb().dbdatlen(p_, col);
      Span& sp = spans_[i];
      sp.start = buf_.size();
      sp.null = data == nullptr;
      if (data && renders_[i] == Render::Variant) {
        AppendVariant(col, data, len);
      } else if (data) {
        RenderValue(renders_[i], scales_[i], data, len, buf_);
      }
      sp.size = buf_.size() - sp.start;
    }
    return true;
  }

  std::optional<std::string_view> Value(std::size_t i) const override {
    if (spans_[i].null) return std::nullopt;
    return std::string_view(buf_).substr(spans_[i].start, spans_[i].size);
  }

  support::Error Err() const override { return err_; }

 private:
  struct Span {
    std::size_t start = 0, size = 0;
    bool null = true;
  };

  void Finish() {
    if (p_) Drain(p_);
    p_ = nullptr;
  }

  // A variant's native value is that of its base type; a date or time is
  // its RFC 3339 text there, as the text form of any date-time value. A
  // base type that cannot be known leaves the bytes as they are.
  void AppendVariant(int col, const BYTE* data, DBINT len) {
    const int base = mssql::VariantBaseType(p_, col, data);
    const Render r = base ? mssql::WireTypeOf(base, len).render : Render::Bytes;
    if (r == Render::DateTime || r == Render::DateTimeAll) {
      scratch_.clear();
      RenderValue(r, 0, data, len, scratch_);
      mssql::AppendRfc3339(buf_, scratch_);
      return;
    }
    // A decimal carries its own scale, beside its precision.
    RenderValue(r, r == Render::Decimal && len >= 2 ? data[1] : 0, data, len, buf_);
  }

  DBPROCESS* p_;
  std::vector<Column> cols_;
  std::vector<Render> renders_;
  std::vector<int> scales_;
  std::string buf_;          // the current row's values, back to back
  std::string scratch_;
  std::vector<Span> spans_;  // where each value lies in buf_
  support::Error err_;
};

class MsConn final : public ClientConn {
 public:
  MsConn(DBPROCESS* p, const support::ActionDeadline* action) : p_(p), fd_(libs::syb().dbiordesc(p)) {
    bound_.action = action;
    libs::syb().dbsetuserdata(p_, reinterpret_cast<BYTE*>(&bound_));
    libs::syb().dbsetinterrupt(p_, &Interrupted, &OnInterrupt);
  }
  // A destructor has no one to report a close failure to.
  ~MsConn() override { (void)Close(); }

  support::Result<std::unique_ptr<Rows>> Query(std::string_view sql) override {
    if (!p_ || libs::syb().dbdead(p_)) return support::Fail(support::Error::New("sql: database is closed"));
    // A server that does not acknowledge the attention within a second is
    // given up: its socket is shut down from the bound's own thread.
    if (bound_.action && !expiry_) {
      expiry_.emplace(bound_.action->OnExpiry([this] {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, support::ActionDeadline::kCancelWait, [&] { return closing_; })) {
          ShutdownSocket(static_cast<SocketHandle>(fd_));
        }
      }));
    }
    tMessages.Clear();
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
      if (libs::syb().dbnumcols(p_) > 0) return std::unique_ptr<Rows>(new MsRows(p_));
    }
    return std::unique_ptr<Rows>(new MsRows(nullptr));
  }

  // The attention, and the rest of the answer dropped.
  void Abandon() override {
    if (p_ && !libs::syb().dbdead(p_)) libs::syb().dbcancel(p_);
  }

  support::Error Close() override {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    expiry_.reset();  // waits for an interrupt that is running
    if (p_) libs::syb().dbclose(p_);
    p_ = nullptr;
    return {};
  }

 private:
  DBPROCESS* p_;
  int fd_;
  Bound bound_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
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
    static std::once_flag once;
    static RETCODE initialised = FAIL;
    std::call_once(once, [] {
      initialised = libs::syb().dbinit();
      libs::syb().dberrhandle(OnError);
      libs::syb().dbmsghandle(OnMessage);
    });
    if (initialised == FAIL) return support::Fail(support::Error::New("mssql: db-lib did not initialise"));

    // Checked before they enter the configuration file, where a line break
    // or a separator would add a setting of its own.
    if (!ValidHost(cfg.Server)) {
      return support::Fail(support::Error::Format("mssql: invalid server name {}", support::Quote(cfg.Server)));
    }
    if (!ValidPort(cfg.Port)) {
      return support::Fail(support::Error::Format("mssql: invalid port {}", support::Quote(cfg.Port)));
    }

    ConfFile conf;
    if (auto err = conf.Write(ConfText(cfg, attempt))) return support::Fail(err);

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

    tMessages.Clear();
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
      tMessages.Clear();
      return support::Fail(err);
    }
    EnableKeepalive(static_cast<SocketHandle>(libs::syb().dbiordesc(p)));
    return std::unique_ptr<ClientConn>(new MsConn(p, attempt.action));
  }
};

}  // namespace

const Client& MssqlClient() {
  static const Mssql client;
  return client;
}

}  // namespace database

#ifdef _WIN32
// FreeTDS is linked into the .exe, and two of its calls are renamed to
// these when its archive is made (scripts/windows-deps).

// Its fopen() where it reads a configuration: the attempt's own is a file
// that lives only while FreeTDS reads it (it reads it twice, so it must be
// one that can be rewound): created in the user's temporary folder with
// access for its owner alone and shared with no one, and deleted by the
// system when its one handle closes, also when the process is killed. Any
// other path is opened as it is.
extern "C" FILE* tw_freetds_fopen(const char* path, const char* mode) {
  const std::string* text = database::tConfText;
  if (!text || !path || std::strcmp(path, database::kConfName) != 0) return std::fopen(path, mode);
  wchar_t dir[MAX_PATH + 1];
  const DWORD dirLen = ::GetTempPathW(MAX_PATH + 1, dir);
  if (dirLen == 0 || dirLen > MAX_PATH) return nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &sd, nullptr)) {
    return nullptr;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = INVALID_HANDLE_VALUE;
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 8 && h == INVALID_HANDLE_VALUE; ++attempt) {
    const std::wstring name = std::wstring(dir) + L"tw-freetds-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter++) + L"-" + std::to_wstring(::GetTickCount64()) + L".conf";
    h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &sa, CREATE_NEW,
                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  }
  ::LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  DWORD written = 0;
  const bool ok = ::WriteFile(h, text->data(), static_cast<DWORD>(text->size()), &written, nullptr) &&
                  written == text->size() && ::SetFilePointer(h, 0, nullptr, FILE_BEGIN) == 0;
  const int fd = ok ? ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY) : -1;
  if (fd < 0) {
    ::CloseHandle(h);
    return nullptr;
  }
  FILE* f = ::_fdopen(fd, "r");
  if (!f) ::_close(fd);
  return f;
}

// Its SSL_CTX_set_default_verify_paths(), which "ca file = system" calls:
// the system's roots are the Windows certificate store's here, as for the
// reporting link (OpenSSL's compiled-in folder means nothing on Windows).
extern "C" int tw_freetds_default_verify_paths(SSL_CTX* ctx) {
  trust::AddSystemRoots(SSL_CTX_get_cert_store(ctx));
  return 1;
}
#endif

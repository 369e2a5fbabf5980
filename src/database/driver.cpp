#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "database/client.h"
#include "database/database.h"
#include "database/net/name_lookup.h"
#include "database/values/values.h"
#include "support/files.h"
#include "trust/trust.h"

namespace database {

const support::Error ErrQueryResultEmpty = support::Error::New("query result is empty");

namespace {

constexpr auto kAttemptTimeout = std::chrono::seconds(5);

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

// The column metadata sent ahead of the rows.
tarnwell::Data::Metadata MetadataOf(const std::vector<Column>& columns) {
  tarnwell::Data::Metadata md;
  for (const auto& c : columns) {
    auto* m = md.add_meta();
    m->set_name(c.name);
    m->set_dbtype(c.typeName);
  }
  return md;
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
  // The password is needed only to log in, here, from the caller's copy
  // (which the caller wipes); nothing of the settings is kept.
  const auto kind = KindNamed(config.Type);
  if (!kind) return support::Error::New("unsupported database");
  kind_ = *kind;
  conn_.reset();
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
    conn_ = std::move(*only);
    return {};
  }
  auto first = ConnectAttempt(kind_, config, Attempt{AttemptMode::kTlsFirst, {}, {}, deadline_});
  if (first) {
    conn_ = std::move(*first);
    return {};
  }
  if (timedOut()) return deadline_->TimedOut();
  // Whatever the first failure was (no TLS, refused certificate, wrong
  // password, time-out), try once more without TLS and report that attempt.
  auto second = ConnectAttempt(kind_, config, Attempt{AttemptMode::kPlainSecond, {}, {}, deadline_});
  if (!second) return timedOut() ? deadline_->TimedOut() : second.error();
  conn_ = std::move(*second);
  return {};
}

support::Error SqlDriver::Close() {
  if (!conn_) return {};
  auto err = conn_->Close();
  conn_.reset();
  return err;
}

support::Result<ResultSet> SqlDriver::ExecSQL(std::string_view sql, pipeline::Pipe pipe,
                                           const support::Sender<tarnwell::Data::Metadata>& metadata) {
  if (!conn_) return support::Fail(support::Error::New("sql: database is closed"));
  // A failure after the action's bound passed is the bound's doing: the
  // client has asked the server to cancel the statement by then.
  const auto failed = [&](support::Error err) {
    if (deadline_ && deadline_->Passed()) {
      return support::Fail(support::Error::Format("{}; the statement was cancelled", deadline_->TimedOut()));
    }
    return support::Fail(std::move(err));
  };
  auto rows = conn_->Query(sql);
  if (!rows) return failed(rows.error());
  Rows& rs = **rows;
  const auto& cols = rs.Columns();
  if (cols.empty()) return support::Fail(ErrQueryResultEmpty);

  if (!metadata.send(MetadataOf(cols), pipe.Done())) return ResultSet{};

  const std::vector<ValueForm> forms = FormsOf(kind_, cols);
  // Columns whose values go out as received when they are valid UTF-8. A
  // value the result set can pack is ASCII, so it needs no further check;
  // one it cannot pack is not tried again.
  std::vector<char> asReceived(forms.size());
  for (std::size_t i = 0; i < forms.size(); ++i) asReceived[i] = SentAsReceived(forms[i]);

  const std::uint64_t cap =
      maxResultSizeMB_ > 0 ? static_cast<std::uint64_t>(maxResultSizeMB_) << 20 : ~std::uint64_t{0};
  ResultSet out(cols.size());
  try {
    std::string scratch;
    while (rs.Next()) {
      // Each value is copied once, from the client library into the result.
      for (std::size_t i = 0; i < forms.size(); ++i) {
        const auto raw = rs.Value(i);
        if (asReceived[i] && raw) {
          if (!out.AppendPacked(*raw)) out.AppendPlain(ValueText(forms[i], raw, scratch));
        } else {
          out.Append(ValueText(forms[i], raw, scratch));
        }
      }
      out.EndRow();
      if (out.ValueBytes() > cap) {
        conn_->Abandon();
        return support::Fail(support::Error::Format(
            "the result passed maxResultSizeMB ({} MiB) and was abandoned; the statement was cancelled",
            maxResultSizeMB_));
      }
    }
  } catch (const std::bad_alloc&) {
    // The rows read so far go first: the report and the record need a
    // little memory of their own.
    out = ResultSet();
    conn_->Abandon();
    return support::Fail(support::Error::New("the result did not fit in memory; the statement was cancelled"));
  }
  // A failure while reading rows fails the query; the rows read so far are
  // of no use to the caller.
  if (auto err = rs.Err()) return failed(err);
  return out;
}

void SqlDriver::ProcessData(pipeline::Pipe pipe, const ResultSet& rows) {
  auto batch = pipe.StartBatch();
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

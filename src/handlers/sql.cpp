#include "handlers/sql.h"

#include <chrono>

#include "handlers/common.h"

namespace handlers {
namespace {

constexpr std::string_view kAction = "SQL";
using Clock = std::chrono::steady_clock;
using support::Error;
using support::Quote;

}  // namespace

protocol::Response SQLHandler::HandleSQL(protocol::Request& req) {
  const auto handlerStart = Clock::now();
  // The record's start is taken right after the request id is read.
  const auto recordStart = querylog::Clock::now();
  auto begun = Begin<SQLPayload>(with_, kAction, req);
  if (!begun) return std::move(begun.error());
  const SQLPayload& p = begun->payload;
  auto& log = with_.log;

  const std::string trace = TracePrefix(kAction, p.SessionID);
  const std::string tx = SessionTransaction(p.SessionID);
  log.Infot(tx, "{}, service: {}, sql: {}", trace, Quote(p.Service), Quote(p.SQL));

  // The request's failure, whatever step it was: the query log record,
  // written last on every path, carries it.
  Error failure;
  protocol::Response answer = std::move(begun->success);

  const auto connStart = Clock::now();
  auto client = OpenReporting(with_, kAction, trace, begun->requestID);
  if (!client) {
    failure = client.error().err;
    answer = std::move(client.error().answer);
  } else {
    log.Debugt(tx, "GRPC Connection took {}", support::DurationString(Since(connStart)));
    // Opened before the database is: its start overlaps the connection.
    auto stream = (*client)->SQL(reporting::SessionCtx(p.SessionID), with_.pipe, tx);
    failure = Run(p, trace, tx, *stream, handlerStart);
    // The input closes, the stream is confirmed, and only then is the agent
    // answered.
    const auto waitStart = Clock::now();
    if (Error err = stream->Finish()) {
      log.Errort(tx, "{}, blocking until RPC is done failed to send msg: {}", trace, err);
      failure = err;
    }
    log.Debugt(tx, "blocking until RPC is done completed in {}", support::DurationString(Since(waitStart)));
  }

  if (auto err = with_.queryLog.Print(recordStart, querylog::Clock::now(), p.Service, p.SQL, failure)) {
    log.Errort(tx, "{}, failed to save log, service: {}, SQL: {}: {}", trace, Quote(p.Service), Quote(p.SQL), err);
  }
  return answer;
}

// Reads the service, connects, runs the statement and feeds its rows to the
// stream, or reports why not. The failure, if any.
Error SQLHandler::Run(const SQLPayload& p, const std::string& trace, const std::string& tx,
                      reporting::ResultStream& stream, std::chrono::steady_clock::time_point handlerStart) {
  auto& log = with_.log;
  auto report = [&](tarnwell::Errors code, std::string description) {
    stream.SendError(Outcome(code, std::move(description)));
  };

  // The stored service's settings: read, decrypted and checked.
  auto entry = with_.store.Read(p.Service);
  if (!entry) {
    auto failed = Error::Format("{}, failed to read configuration, service: {}: {}", trace, Quote(p.Service),
                                entry.error());
    log.Error(failed.message());
    report(tarnwell::CONFIGURATION_ERROR, failed.message());
    return failed;
  }
  auto settings = with_.parser.Parse(entry->Key, entry->Cfg);
  if (!settings) {
    ReportUnusableSettings(report, log, trace, settings.error(), ", ");
    return settings.error();
  }

  const auto dbStart = Clock::now();
  Error failure = with_.driver.Open(*settings);
  // The password lives only as long as the request needs it.
  services::Wipe(*settings);
  if (failure) {
    log.Errort(tx, "{}, failed to connect to DB, service: {}: {}", trace, Quote(p.Service), failure);
    report(tarnwell::DB_CONNECTION_ERROR, failure.message());
    return failure;
  }
  auto closeDatabase = [&] {
    if (Error err = with_.driver.Close()) {
      log.Errort(tx, "{}, failed to close database driver, service: {}: {}", trace, Quote(p.Service), err);
    }
  };

  const auto execStart = Clock::now();
  const support::Sender<tarnwell::Data::Metadata> metadata(
      [&stream](tarnwell::Data::Metadata md, std::stop_token) { return stream.SendMetadata(std::move(md)); });
  auto rows = with_.driver.ExecSQL(p.SQL, with_.pipe, metadata);
  failure = rows ? Error{} : rows.error();
  if (failure.Is(database::ErrQueryResultEmpty)) {
    log.Warn(failure.message());
    report(tarnwell::OK, "query result is empty");
    log.Errort(tx, "{}, ExecSQL took empty Recordset with error {}", trace, support::DurationString(Since(execStart)));
    closeDatabase();
    log.Debugt(tx, "failed to close database driver took {}", support::DurationString(Since(dbStart)));
    return failure;
  }
  if (failure) {
    log.Errort(tx, "{}, failed to execute query {}, service: {}: {}", trace, Quote(p.SQL), Quote(p.Service), failure);
    report(tarnwell::DB_EXEC_QUERY_ERROR, failure.message());
    log.Debugt(tx, "ExecSQL  failed to execute query it took {}]", support::DurationString(Since(execStart)));
    closeDatabase();
    log.Debugt(tx, "DB Driver closed took {}", support::DurationString(Since(dbStart)));
    return failure;
  }
  log.Debugt(tx, "ExecSQL took {}", support::DurationString(Since(execStart)));
  // Every row is in memory: the database is closed before any row is sent.
  closeDatabase();
  log.Debugt(tx, "DB Driver Closed in{}", support::DurationString(Since(dbStart)));

  const auto procStart = Clock::now();
  try {
    with_.driver.ProcessData(with_.pipe, *rows);
  } catch (const std::bad_alloc&) {
    // Its chunks did not fit beside the result: a failed statement as any.
    failure = Error::New("the result did not fit in memory");
    log.Errort(tx, "{}, failed to execute query {}, service: {}: {}", trace, Quote(p.SQL), Quote(p.Service), failure);
    report(tarnwell::DB_EXEC_QUERY_ERROR, failure.message());
    return failure;
  }
  log.Debugt(tx, "Process Data Took{}", support::DurationString(Since(procStart)));
  log.Debugt(tx, "SQL DONE. OK {}", support::DurationString(Since(handlerStart)));
  return {};
}

}  // namespace handlers

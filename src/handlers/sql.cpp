#include "handlers/sql.h"

#include <chrono>
#include <optional>

#include "encryption/decipher.h"
#include "handlers/common.h"

namespace handlers {
namespace {

constexpr std::string_view kAction = "SQL";
using Clock = std::chrono::steady_clock;
using support::Error;
using support::Quote;

}  // namespace

support::Result<protocol::Response> SQLHandler::HandleSQL(protocol::Request& req) {
  const auto handlerStart = Clock::now();
  Begun<SQLPayload> b;
  // The record's start is taken right after the request id is read.
  const auto recordStart = querylog::Clock::now();
  if (!Begin(with_, kAction, req, b)) return b.answer;
  const SQLPayload& p = b.payload;
  auto& log = with_.log;

  const std::string trace = TracePrefix(kAction, p.SessionID);
  const std::string tx = LogTransactionID(p.SessionID);
  log.Infot(tx, "{}, service: {}, sql: {}", trace, Quote(p.Service), Quote(p.SQL));

  // The request's failure: each failing step stores its error; the query
  // log record written on the way out carries it.
  Error failure;
  Defer writeRecord([&] {
    if (auto err = with_.queryLog.Print(recordStart, querylog::Clock::now(), p.Service, p.SQL, failure)) {
      log.Errort(tx, "{}, failed to save log, service: {}, SQL: {}: {}", trace, Quote(p.Service), Quote(p.SQL), err);
    }
  });

  const auto connStart = Clock::now();
  Opened opened = OpenReporting(with_, kAction, trace, b.requestID);
  if (!opened.client) {
    failure = opened.err;
    return opened.answer;
  }
  log.Debugt(tx, "GRPC Connection took {}", support::DurationString(Since(connStart)));

  pipeline::Pipe pipe = with_.pipe;
  reporting::SQLQueues q = opened.client->SQL(reporting::SessionCtx(p.SessionID), pipe, tx);
  Defer waitForStream([&] {
    const auto waitStart = Clock::now();
    if (Error err = reporting::Wait(q.result)) {
      log.Errort(tx, "{}, blocking until RPC is done failed to send msg: {}", trace, err);
      failure = err;
    }
    log.Debugt(tx, "blocking until RPC is done completed in {}", support::DurationString(Since(waitStart)));
  });
  // When the stream task has already ended it cancels the pipe and takes
  // nothing more: the report is then dropped and its result stands.
  auto report = [&](tarnwell::Errors code, std::string description) {
    (void)q.errors.send(Outcome(code, std::move(description)), pipe.Done());
  };

  // The stored service's settings: read, decrypted and checked.
  auto entry = with_.store.Read(p.Service);
  if (!entry) {
    failure = Error::Format("{}, failed to read configuration, service: {}: {}", trace, Quote(p.Service), entry.error());
    log.Error(failure.message());
    report(tarnwell::CONFIGURATION_ERROR, failure.message());
    return b.success;
  }
  auto settings = with_.parser.Parse(entry->Key, entry->Cfg);
  if (!settings) {
    failure = settings.error();
    if (failure == encryption::ErrDecryption) {
      report(tarnwell::DECRYPTION_ERROR, "decryption error");
      log.Errorf("{}, decryption error: {}", trace, failure);
    } else {
      report(tarnwell::CONFIGURATION_ERROR, failure.message());
      log.Errorf("{}, failed to decrypt configuration, {}", trace, failure);
    }
    return b.success;
  }
  // The password lives only as long as the request needs it.
  Defer wipeSettings([&] { services::Wipe(*settings); });

  const auto dbStart = Clock::now();
  failure = with_.driver.Open(*settings);
  if (failure) {
    log.Errort(tx, "{}, failed to connect to DB, service: {}: {}", trace, Quote(p.Service), failure);
    report(tarnwell::DB_CONNECTION_ERROR, failure.message());
    return b.success;
  }
  Defer closeInput([&] { pipe.CloseIn(); });
  auto closeDatabase = [&] {
    if (Error err = with_.driver.Close()) {
      log.Errort(tx, "{}, failed to close database driver, service: {}: {}", trace, Quote(p.Service), err);
    }
  };

  const auto execStart = Clock::now();
  auto rows = with_.driver.ExecSQL(p.SQL, pipe, q.metadata);
  failure = rows ? Error{} : rows.error();
  if (failure == database::ErrQueryResultEmpty) {
    log.Warn(failure.message());
    report(tarnwell::OK, "query result is empty");
    log.Errort(tx, "{}, ExecSQL took empty Recordset with error {}", trace, support::DurationString(Since(execStart)));
    closeDatabase();
    log.Debugt(tx, "failed to close database driver took {}", support::DurationString(Since(dbStart)));
    return b.success;
  }
  if (failure) {
    log.Errort(tx, "{}, failed to execute query {}, service: {}: {}", trace, Quote(p.SQL), Quote(p.Service), failure);
    report(tarnwell::DB_EXEC_QUERY_ERROR, failure.message());
    log.Debugt(tx, "ExecSQL  failed to execute query it took {}]", support::DurationString(Since(execStart)));
    closeDatabase();
    log.Debugt(tx, "DB Driver closed took {}", support::DurationString(Since(dbStart)));
    return b.success;
  }
  log.Debugt(tx, "ExecSQL took {}", support::DurationString(Since(execStart)));
  // Every row is in memory: the database is closed before any row is sent.
  closeDatabase();
  log.Debugt(tx, "DB Driver Closed in{}", support::DurationString(Since(dbStart)));

  const auto procStart = Clock::now();
  failure = with_.driver.ProcessData(pipe, *rows);
  if (failure) {
    log.Errort(tx, "{}, failed to process query result {}, service: {}: {}", trace, Quote(p.SQL), Quote(p.Service),
               failure);
    report(tarnwell::DB_EXEC_QUERY_ERROR, failure.message());
    log.Errort(tx, "ProcessData failed with error {}", support::DurationString(Since(procStart)));
    return b.success;
  }
  log.Debugt(tx, "Process Data Took{}", support::DurationString(Since(procStart)));
  log.Debugt(tx, "SQL DONE. OK {}", support::DurationString(Since(handlerStart)));
  return b.success;
}

}  // namespace handlers

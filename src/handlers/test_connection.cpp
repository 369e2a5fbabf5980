#include "handlers/test_connection.h"

#include <chrono>

#include "encryption/decipher.h"
#include "handlers/common.h"

namespace handlers {
namespace {

using Clock = std::chrono::steady_clock;
using support::Error;
using support::Quote;

}  // namespace

support::Result<protocol::Response> TestConnectionHandler::HandleTestNewConnection(protocol::Request& req) {
  constexpr std::string_view kAction = "TEST_NEW_CONNECTION";
  const auto start = Clock::now();
  Begun<TestNewConnPayload> b;
  if (!Begin(with_, kAction, req, b)) return b.answer;
  const TestNewConnPayload& p = b.payload;
  auto& log = with_.log;
  const std::string trace = TracePrefix(kAction, p.SessionID);
  log.Infof("{}", trace);

  Opened opened = OpenReporting(with_, kAction, trace, b.requestID);
  if (!opened.client) return opened.answer;
  reporting::ErrorQueues q = opened.client->TestConnection(reporting::SessionCtx(p.SessionID));
  Defer waitForCall([&] {
    if (Error err = reporting::Wait(q.result)) log.Errorf("{},failed to send msg: {}", trace, err);
  });
  auto report = [&](tarnwell::Errors code, std::string description) {
    (void)q.errors.send(Outcome(code, std::move(description)));
  };

  auto settings = with_.parser.Parse(p.Key, p.Config);
  if (!settings) {
    if (settings.error() == encryption::ErrDecryption) {
      report(tarnwell::DECRYPTION_ERROR, "decryption error");
      log.Errorf("{}, decryption error: {}", trace, settings.error());
    } else {
      report(tarnwell::CONFIGURATION_ERROR, settings.error().message());
      log.Errorf("{}, failed to decrypt configuration, {}", trace, settings.error());
    }
    return b.success;
  }
  Defer wipeSettings([&] { services::Wipe(*settings); });
  if (Error err = with_.driver.Open(*settings)) {
    log.Errorf("{}, failed to open connection with database, {}", trace, err);
    report(tarnwell::DB_CONNECTION_ERROR, err.message());
    return b.success;
  }
  Defer closeDatabase([&] {
    if (Error err = with_.driver.Close()) log.Errorf("{}, failed to close database driver: {}", trace, err);
  });
  report(tarnwell::OK, "");
  log.Infof("{}, DONE. OK Test connection took {}", trace, support::DurationString(Since(start)));
  return b.success;
}

support::Result<protocol::Response> TestConnectionHandler::HandleTestExistingConnection(protocol::Request& req) {
  constexpr std::string_view kAction = "TEST_EXISTING_CONNECTION";
  const auto start = Clock::now();
  Begun<TestExistingConnPayload> b;
  if (!Begin(with_, kAction, req, b)) return b.answer;
  const TestExistingConnPayload& p = b.payload;
  auto& log = with_.log;
  const std::string trace = TracePrefix(kAction, p.SessionID);
  log.Infof("{}, service: {}", trace, Quote(p.Service));

  Opened opened = OpenReporting(with_, kAction, trace, b.requestID);
  if (!opened.client) return opened.answer;
  reporting::ErrorQueues q = opened.client->TestConnection(reporting::SessionCtx(p.SessionID));
  Defer waitForCall([&] {
    if (Error err = reporting::Wait(q.result)) log.Errorf("{}, failed to send msg: {}", trace, err);
  });
  auto report = [&](tarnwell::Errors code, std::string description) {
    (void)q.errors.send(Outcome(code, std::move(description)));
  };

  auto entry = with_.store.Read(p.Service);
  if (!entry) {
    const auto err =
        Error::Format("{}, failed to read configuration, service: {}: {}", trace, Quote(p.Service), entry.error());
    log.Error(err.message());
    report(tarnwell::CONFIGURATION_ERROR, err.message());
    return b.success;
  }
  auto settings = with_.parser.Parse(entry->Key, entry->Cfg);
  if (!settings) {
    if (settings.error() == encryption::ErrDecryption) {
      report(tarnwell::DECRYPTION_ERROR, "decryption error");
      log.Errorf("{}, decryption error: {}", trace, settings.error());
    } else {
      report(tarnwell::CONFIGURATION_ERROR, settings.error().message());
      log.Errorf("{}, failed to decrypt configuration: {}", trace, settings.error());
    }
    return b.success;
  }
  Defer wipeSettings([&] { services::Wipe(*settings); });
  if (Error err = with_.driver.Open(*settings)) {
    log.Errorf("{}, failed to open connection with database, service: {}: {}", trace, Quote(p.Service), err);
    report(tarnwell::DB_CONNECTION_ERROR, err.message());
    return b.success;
  }
  Defer closeDatabase([&] {
    if (Error err = with_.driver.Close()) {
      log.Errorf("{}, failed to close database driver, service: {}: {}", trace, Quote(p.Service), err);
    }
  });
  report(tarnwell::OK, "");
  log.Infof("{}, DONE. OK Existing connection took {}", trace, support::DurationString(Since(start)));
  return b.success;
}

}  // namespace handlers

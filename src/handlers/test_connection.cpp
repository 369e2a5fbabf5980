#include "handlers/test_connection.h"

#include <chrono>

#include <fmt/format.h>

#include "encryption/decipher.h"
#include "handlers/common.h"

namespace handlers {
namespace {

using Clock = std::chrono::steady_clock;
using support::Error;
using support::Quote;

// The two tests differ only in where the settings come from and in a few
// words of their log lines.
struct Wording {
  std::string_view decryptSeparator;  // between "failed to decrypt configuration" and the cause
  std::string openService;            // the service named in "failed to open connection" ("" for new settings)
  std::string closeService;           // the service named in "failed to close database driver"
  std::string_view done;              // "Test connection" or "Existing connection"
};

// Opens the database with the parsed settings and reports the outcome; the
// database is closed before the caller waits for the confirmation.
template <class Report>
void TryConnection(const Collaborators& with, Report report, const std::string& trace,
                   support::Result<services::ConnectionSettings>& settings, Clock::time_point start,
                   const Wording& w) {
  auto& log = with.log;
  if (!settings) {
    if (settings.error() == encryption::ErrDecryption) {
      report(tarnwell::DECRYPTION_ERROR, "decryption error");
      log.Errorf("{}, decryption error: {}", trace, settings.error());
    } else {
      report(tarnwell::CONFIGURATION_ERROR, settings.error().message());
      log.Errorf("{}, failed to decrypt configuration{}{}", trace, w.decryptSeparator, settings.error());
    }
    return;
  }
  Defer wipeSettings([&] { services::Wipe(*settings); });
  if (Error err = with.driver.Open(*settings)) {
    log.Errorf("{}, failed to open connection with database, {}{}", trace, w.openService, err);
    report(tarnwell::DB_CONNECTION_ERROR, err.message());
    return;
  }
  Defer closeDatabase([&] {
    if (Error err = with.driver.Close()) log.Errorf("{}, failed to close database driver{}: {}", trace, w.closeService, err);
  });
  report(tarnwell::OK, "");
  log.Infof("{}, DONE. OK {} took {}", trace, w.done, support::DurationString(Since(start)));
}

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
  TryConnection(with_, report, trace, settings, start, {", ", "", "", "Test connection"});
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
  TryConnection(with_, report, trace, settings, start,
                {": ", fmt::format("service: {}: ", Quote(p.Service)), fmt::format(", service: {}", Quote(p.Service)),
                 "Existing connection"});
  return b.success;
}

}  // namespace handlers

#include "handlers/test_connection.h"

#include <chrono>

#include <fmt/format.h>

#include "handlers/common.h"

namespace handlers {
namespace {

using Clock = std::chrono::steady_clock;
using support::Error;
using support::Quote;

// The two tests differ only in where the settings come from and in a few
// words of their log lines.
struct Wording {
  std::string_view decryptJoiner;  // between "failed to decrypt configuration" and the cause
  std::string openService;         // the service named in "failed to open connection" ("" for new settings)
  std::string closeService;        // the service named in "failed to close database driver"
  std::string_view done;           // "Test connection" or "Existing connection"
};

// Opens the database with the parsed settings and reports the outcome; the
// database is closed again before the handler ends.
template <class Report>
void TryConnection(const Collaborators& with, Report& report, const std::string& trace,
                   support::Result<services::ConnectionSettings>& settings, Clock::time_point start,
                   const Wording& w) {
  auto& log = with.log;
  if (!settings) {
    ReportUnusableSettings(report, log, trace, settings.error(), w.decryptJoiner);
    return;
  }
  Error err = with.driver.Open(*settings);
  // The password lives only as long as the connection attempt needs it.
  services::Wipe(*settings);
  if (err) {
    log.Errorf("{}, failed to open connection with database, {}{}", trace, w.openService, err);
    report(tarnwell::DB_CONNECTION_ERROR, err.message());
    return;
  }
  report(tarnwell::OK, "");
  log.Infof("{}, DONE. OK {} took {}", trace, w.done, support::DurationString(Since(start)));
  if (Error closeErr = with.driver.Close()) {
    log.Errorf("{}, failed to close database driver{}: {}", trace, w.closeService, closeErr);
  }
}

}  // namespace

protocol::Response TestConnectionHandler::HandleTestNewConnection(protocol::Request& req) {
  const auto start = Clock::now();
  return OneReport<TestNewConnPayload>(
      with_, "TEST_NEW_CONNECTION", req, reporting::OutcomeMethod::kTestConnection,
      [](const TestNewConnPayload&) { return std::string(); }, ",failed to send msg: ",
      [&](const TestNewConnPayload& p, const std::string& trace, auto& report) {
        auto settings = with_.parser.Parse(p.Key, p.Config);
        TryConnection(with_, report, trace, settings, start, {", ", "", "", "Test connection"});
      });
}

protocol::Response TestConnectionHandler::HandleTestExistingConnection(protocol::Request& req) {
  const auto start = Clock::now();
  return OneReport<TestExistingConnPayload>(
      with_, "TEST_EXISTING_CONNECTION", req, reporting::OutcomeMethod::kTestConnection,
      [](const TestExistingConnPayload& p) { return fmt::format(", service: {}", Quote(p.Service)); },
      ", failed to send msg: ",
      [&](const TestExistingConnPayload& p, const std::string& trace, auto& report) {
        auto entry = with_.store.Read(p.Service);
        if (!entry) {
          const auto err = Error::Format("{}, failed to read configuration, service: {}: {}", trace,
                                         Quote(p.Service), entry.error());
          with_.log.Error(err.message());
          report(tarnwell::CONFIGURATION_ERROR, err.message());
          return;
        }
        auto settings = with_.parser.Parse(entry->Key, entry->Cfg);
        TryConnection(with_, report, trace, settings, start,
                      {": ", fmt::format("service: {}: ", Quote(p.Service)),
                       fmt::format(", service: {}", Quote(p.Service)), "Existing connection"});
      });
}

}  // namespace handlers

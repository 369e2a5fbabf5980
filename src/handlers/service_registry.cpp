#include "handlers/service_registry.h"

#include <fmt/format.h>

#include "handlers/common.h"
#include "support/wipe.h"

namespace handlers {
namespace {

using support::Error;
using support::Quote;

// Starts with a comma because OneReport puts it directly after the trace in the opening log line.
std::string NamesService(const auto& p) { return fmt::format(", service: {}", Quote(p.Service)); }

}  // namespace

protocol::Response ServiceHandler::HandleAddService(protocol::Request& req) {
  return OneReport<AddServicePayload>(
      with_, "ADD_SERVICE", req, reporting::OutcomeMethod::kAddService,
      [](const AddServicePayload& p) { return NamesService(p); }, ", failed to send msg, ",
      [this](const AddServicePayload& p, const std::string& trace, auto& report) {
        if (Error err = with_.store.Add(p.Service, {p.Config, p.Key})) {
          report(err.Is(services::ErrConfigAlreadyExists) ? tarnwell::CONFIGURATION_ERROR : tarnwell::INTERNAL_ERROR,
                 err.message());
          with_.log.Errorf("{}, failed to add service: {}", trace, err);
          return;
        }
        report(tarnwell::OK, "");
        with_.log.Infof("{}, DONE. OK", trace);
      });
}

// The opening text is empty here, so the opening log line is the trace alone, without the service
// name that add and remove give.
protocol::Response ServiceHandler::HandleUpdateService(protocol::Request& req) {
  return OneReport<UpdateServicePayload>(
      with_, "UPDATE_SERVICE", req, reporting::OutcomeMethod::kUpdateService,
      [](const UpdateServicePayload&) { return std::string(); }, ", failed to send msg, ",
      [this](const UpdateServicePayload& p, const std::string& trace, auto& report) {
        if (Error err = with_.store.Update(p.Service, {p.Config, p.Key})) {
          const auto failed = Error::Format("{}, failed to update service: {}", trace, err);
          with_.log.Error(failed.message());
          report(tarnwell::INTERNAL_ERROR, failed.message());
          return;
        }
        report(tarnwell::OK, "");
        with_.log.Infof("{}, DONE. OK", trace);
      });
}

protocol::Response ServiceHandler::HandleRemoveService(protocol::Request& req) {
  return OneReport<RemoveServicePayload>(
      with_, "REMOVE_SERVICE", req, reporting::OutcomeMethod::kRemoveService,
      [](const RemoveServicePayload& p) { return NamesService(p); }, ", failed to send msg, ",
      [this](const RemoveServicePayload& p, const std::string& trace, auto& report) {
        if (Error err = with_.store.Remove(p.Service)) {
          // One text serves both the log and the report, so the two can be matched by their trace.
          const auto failed = Error::Format("{}, failed to remove service, {}", trace, err);
          with_.log.Error(failed.message());
          report(tarnwell::INTERNAL_ERROR, failed.message());
          return;
        }
        report(tarnwell::OK, "");
        with_.log.Infof("{}, DONE. OK", trace);
      });
}

protocol::Response ServiceHandler::HandleReadServices(protocol::Request& req) {
  constexpr std::string_view kAction = "READ_SERVICES";
  auto opened =
      BeginReporting<ReadServicesPayload>(with_, kAction, req, [](const ReadServicesPayload&) { return ""; });
  if (!opened) return std::move(opened.error());
  const ReadServicesPayload& p = opened->begun.payload;
  const std::string& trace = opened->trace;
  auto& client = opened->client;
  auto& log = with_.log;
  const auto ctx = reporting::SessionCtx(p.SessionID);

  Error failed = [&]() -> Error {
    auto stored = with_.store.ReadAll();
    if (!stored) {
      const auto err = Error::Format("{} failed to read services: {}", trace, stored.error());
      log.Error(err.message());
      return client->SendServicesError(ctx, Outcome(tarnwell::INTERNAL_ERROR, err.message()));
    }
    // All or nothing: one service that does not decrypt withholds the others.
    reporting::Services decrypted;
    for (const auto& [name, entry] : *stored) {
      auto text = with_.parser.Decrypt(entry.Key, entry.Cfg);
      if (!text) {
        for (auto& [n, t] : decrypted) support::WipeBytes(t.data(), t.size());
        Error sent;
        ReportUnusableSettings(
            [&](tarnwell::Errors code, std::string description) {
              sent = client->SendServicesError(ctx, Outcome(code, std::move(description)));
            },
            log, trace, text.error(), ": ");
        return sent;
      }
      decrypted.emplace(name, std::move(*text));
    }
    Error sent = client->SendServices(ctx, decrypted);
    for (auto& [n, t] : decrypted) support::WipeBytes(t.data(), t.size());
    log.Infof("{}, DONE. OK", trace);
    return sent;
  }();
  if (failed) log.Errorf("{}, failed to send msg, {}", trace, failed);
  return std::move(opened->begun.success);
}

}  // namespace handlers

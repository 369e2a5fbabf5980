#include "handlers/service_registry.h"

#include <openssl/crypto.h>

#include "encryption/decipher.h"
#include "handlers/common.h"

namespace handlers {
namespace {

using support::Error;
using support::Quote;

// One unary outcome report: opens the call, lets `work` hand over its one
// outcome through `send` and waits for the reporting service's confirmation.
template <class Payload, class Work>
support::Result<protocol::Response> ReportOutcome(const Collaborators& with, std::string_view action,
                                                  protocol::Request& req,
                                                  reporting::ErrorQueues (reporting::Client::*call)(
                                                      const reporting::Context&),
                                                  bool namesService, Work work) {
  Begun<Payload> b;
  if (!Begin(with, action, req, b)) return b.answer;
  const Payload& p = b.payload;
  const std::string trace = TracePrefix(action, p.SessionID);
  if (namesService) {
    with.log.Infof("{}, service: {}", trace, Quote(p.Service));
  } else {
    with.log.Infof("{}", trace);
  }
  Opened opened = OpenReporting(with, action, trace, b.requestID);
  if (!opened.client) return opened.answer;
  reporting::ErrorQueues q = ((*opened.client).*call)(reporting::SessionCtx(p.SessionID));
  Defer waitForCall([&] {
    if (Error err = reporting::Wait(q.result)) with.log.Errorf("{}, failed to send msg, {}", trace, err);
  });
  auto send = [&q](tarnwell::Errors code, std::string description) {
    (void)q.errors.send(Outcome(code, std::move(description)));
  };
  work(p, trace, send);
  return b.success;
}

}  // namespace

support::Result<protocol::Response> ServiceHandler::HandleAddService(protocol::Request& req) {
  return ReportOutcome<AddServicePayload>(
      with_, "ADD_SERVICE", req, &reporting::Client::AddService, true,
      [this](const AddServicePayload& p, const std::string& trace, auto send) {
        if (Error err = with_.store.Add(p.Service, {p.Config, p.Key})) {
          send(err == services::ErrConfigAlreadyExists ? tarnwell::CONFIGURATION_ERROR : tarnwell::INTERNAL_ERROR,
               err.message());
          with_.log.Errorf("{}, failed to add service: {}", trace, err);
          return;
        }
        send(tarnwell::OK, "");
        with_.log.Infof("{}, DONE. OK", trace);
      });
}

support::Result<protocol::Response> ServiceHandler::HandleUpdateService(protocol::Request& req) {
  return ReportOutcome<UpdateServicePayload>(
      with_, "UPDATE_SERVICE", req, &reporting::Client::UpdateService, false,
      [this](const UpdateServicePayload& p, const std::string& trace, auto send) {
        if (Error err = with_.store.Update(p.Service, {p.Config, p.Key})) {
          const auto failed = Error::Format("{}, failed to update service: {}", trace, err);
          with_.log.Error(failed.message());
          send(tarnwell::INTERNAL_ERROR, failed.message());
          return;
        }
        send(tarnwell::OK, "");
        with_.log.Infof("{}, DONE. OK", trace);
      });
}

support::Result<protocol::Response> ServiceHandler::HandleRemoveService(protocol::Request& req) {
  return ReportOutcome<RemoveServicePayload>(
      with_, "REMOVE_SERVICE", req, &reporting::Client::RemoveService, true,
      [this](const RemoveServicePayload& p, const std::string& trace, auto send) {
        if (Error err = with_.store.Remove(p.Service)) {
          const auto failed = Error::Format("{}, failed to remove service, {}", trace, err);
          with_.log.Error(failed.message());
          send(tarnwell::INTERNAL_ERROR, failed.message());
          return;
        }
        send(tarnwell::OK, "");
        with_.log.Infof("{}, DONE. OK", trace);
      });
}

support::Result<protocol::Response> ServiceHandler::HandleReadServices(protocol::Request& req) {
  constexpr std::string_view kAction = "READ_SERVICES";
  Begun<ReadServicesPayload> b;
  if (!Begin(with_, kAction, req, b)) return b.answer;
  const ReadServicesPayload& p = b.payload;
  auto& log = with_.log;
  const std::string trace = TracePrefix(kAction, p.SessionID);
  log.Infof("{}", trace);

  Opened opened = OpenReporting(with_, kAction, trace, b.requestID);
  if (!opened.client) return opened.answer;
  reporting::ServicesQueues q = opened.client->ReadServices(reporting::SessionCtx(p.SessionID));
  Defer waitForCall([&] {
    if (Error err = reporting::Wait(q.result)) log.Errorf("{}, failed to send msg, {}", trace, err);
  });

  auto stored = with_.store.ReadAll();
  if (!stored) {
    const auto failed = Error::Format("{} failed to read services: {}", trace, stored.error());
    log.Error(failed.message());
    (void)q.errors.send(Outcome(tarnwell::INTERNAL_ERROR, failed.message()));
    return b.success;
  }
  // All or nothing: one service that does not decrypt withholds the others.
  reporting::Services decrypted;
  auto wipe = [&decrypted] {
    for (auto& [name, text] : decrypted) OPENSSL_cleanse(text.data(), text.size());
  };
  for (const auto& [name, entry] : *stored) {
    auto text = with_.parser.Decrypt(entry.Key, entry.Cfg);
    if (!text) {
      wipe();
      if (text.error() == encryption::ErrDecryption) {
        (void)q.errors.send(Outcome(tarnwell::DECRYPTION_ERROR, "decryption error"));
        log.Errorf("{}, decryption error: {}", trace, text.error());
      } else {
        (void)q.errors.send(Outcome(tarnwell::CONFIGURATION_ERROR, text.error().message()));
        log.Errorf("{}, failed to decrypt configuration: {}", trace, text.error());
      }
      return b.success;
    }
    decrypted.emplace(name, std::move(*text));
  }
  // The map goes to the task; the texts are its to release.
  (void)q.services.send(std::move(decrypted));
  log.Infof("{}, DONE. OK", trace);
  return b.success;
}

}  // namespace handlers

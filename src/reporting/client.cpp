#include "reporting/client.h"

#include <grpcpp/grpcpp.h>

#include "support/wipe.h"

namespace reporting {
namespace {

using support::Error;

// One unary call with the context's metadata; its failure as an "rpc error" text.
// A call the action's bound ends (with its grace) fails as "timed out".
template <class Req, class Call>
Error CallUnary(const Context& c, const support::ActionDeadline* deadline, const Req& req, Call call) {
  grpc::ClientContext ctx;
  if (auto e = ApplyMetadata(c, ctx)) return e;
  ApplyDeadline(deadline, ctx);
  tarnwell::Confirm reply;
  const grpc::Status st = call(&ctx, req, &reply);
  if (!st.ok()) return CallFailure(st, deadline);
  return {};
}

}  // namespace

GrpcClient::GrpcClient(std::shared_ptr<grpc::ChannelInterface> channel, logging::Logger& log,
                       const support::ActionDeadline* deadline)
    : stub_(tarnwell::Tarnwell::NewStub(channel)), channel_(std::move(channel)), log_(&log), deadline_(deadline) {}

Error GrpcClient::Report(const Context& ctx, OutcomeMethod method, const tarnwell::Error& outcome) {
  auto* stub = stub_.get();
  const Error e = CallUnary(ctx, deadline_, outcome, [&](grpc::ClientContext* c, const tarnwell::Error& req, tarnwell::Confirm* r) {
    switch (method) {
      case OutcomeMethod::kTestConnection: return stub->TestConnection(c, req, r);
      case OutcomeMethod::kAddService: return stub->AddService(c, req, r);
      case OutcomeMethod::kUpdateService: return stub->UpdateService(c, req, r);
      case OutcomeMethod::kRemoveService: return stub->RemoveService(c, req, r);
    }
    return grpc::Status(grpc::StatusCode::INTERNAL, "unknown method");
  });
  return e ? Error::Format("failed to send msg: {}", e) : e;
}

// A service list or an error report, as one ServiceConfig.
Error GrpcClient::SendServices(const Context& ctx, const Services& services) {
  tarnwell::ServiceConfig msg;
  auto* service = msg.mutable_config()->mutable_service();
  for (const auto& [k, v] : services) (*service)[k] = v;
  const Error e =
      CallUnary(ctx, deadline_, msg, [&](auto* c, const auto& req, auto* r) { return stub_->ReadServices(c, req, r); });
  // The settings are decrypted: their copies go once sent.
  for (auto& [k, v] : *service) support::WipeString(v);
  return e ? Error::Format("failed to send msg: {}", e) : e;
}

Error GrpcClient::SendServicesError(const Context& ctx, tarnwell::Error error) {
  tarnwell::ServiceConfig msg;
  *msg.mutable_error() = std::move(error);
  const Error e =
      CallUnary(ctx, deadline_, msg, [&](auto* c, const auto& req, auto* r) { return stub_->ReadServices(c, req, r); });
  return e ? Error::Format("failed to send error: {}", e) : e;
}

std::unique_ptr<ResultStream> GrpcClient::SQL(const Context& ctx, pipeline::Pipe pipe, std::string transaction) {
  return std::make_unique<ResultStream>(ResultStream::Kind::kSQL, channel_, ctx, std::move(pipe), log_,
                                        std::move(transaction), deadline_);
}

std::unique_ptr<ResultStream> GrpcClient::ReadLog(const Context& ctx, pipeline::Pipe pipe) {
  return std::make_unique<ResultStream>(ResultStream::Kind::kReadLog, channel_, ctx, std::move(pipe), nullptr, "",
                                        deadline_);
}

}  // namespace reporting

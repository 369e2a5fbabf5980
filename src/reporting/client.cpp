#include "reporting/client.h"

#include <optional>
#include <variant>

#include <grpcpp/grpcpp.h>

#include "reporting/stream_task.h"
#include "reporting/task.h"

namespace reporting {

namespace {

using detail::DeliveryInto;
using detail::Inbox;
using detail::SenderInto;
using detail::StartTask;
using support::Error;

using ErrorEvent = std::variant<tarnwell::Error>;
using ServicesEvent = std::variant<Services, tarnwell::Error>;

template <class Req>
using Unary = grpc::Status (tarnwell::Tarnwell::StubInterface::*)(grpc::ClientContext*, const Req&,
                                                                   tarnwell::Confirm*);

template <class Req>
Error CallUnary(tarnwell::Tarnwell::StubInterface& stub, Unary<Req> method, const Context& c, const Req& req) {
  grpc::ClientContext ctx;
  if (auto e = ApplyMetadata(c, ctx)) return e;
  tarnwell::Confirm reply;
  const grpc::Status st = (stub.*method)(&ctx, req, &reply);
  if (!st.ok()) return Error::New(StatusText(st));
  return {};
}

// The four outcome reports: one Error, sent as the whole request.
ErrorQueues StartUnary(std::shared_ptr<tarnwell::Tarnwell::StubInterface> stub, const Context& ctx,
                       Unary<tarnwell::Error> method) {
  auto in = std::make_shared<Inbox<ErrorEvent>>();
  ErrorQueues q{SenderInto<tarnwell::Error>(in), nullptr};
  q.result = StartTask(in, std::nullopt, "failed to send msg", [stub, ctx, method](Inbox<ErrorEvent>& in) -> Error {
    std::optional<ErrorEvent> ev = in.ch.recv();
    if (!ev) return Error::New("result queue closed");  // unreachable: the inbox is never closed
    if (auto e = CallUnary(*stub, method, ctx, std::get<tarnwell::Error>(*ev))) {
      return Error::Format("failed to send msg: {}", e);
    }
    return {};
  });
  return q;
}

}  // namespace

GrpcClient::GrpcClient(std::shared_ptr<grpc::ChannelInterface> channel, logging::Logger& log)
    : conn_(tarnwell::Tarnwell::NewStub(channel)), channel_(std::move(channel)), log_(&log) {}

support::Error Wait(const ResultChan& result) {
  std::optional<Error> e = result->recv();
  return e ? *e : Error::New("result queue closed");
}

SQLQueues GrpcClient::SQL(const Context& ctx, pipeline::Pipe pipe, std::string transaction) {
  using M = detail::SQLMessages;
  auto in = std::make_shared<Inbox<M::Event>>();
  SQLQueues q{SenderInto<tarnwell::Data::Metadata>(in), SenderInto<tarnwell::Error>(in), nullptr};
  pipe.DeliverTo(DeliveryInto(in));
  q.result = StartTask(in, pipe, "failed to start stream",
                       [ch = channel_, ctx, pipe, log = detail::TaskLog(*log_, std::move(transaction))](
                           Inbox<M::Event>& in) mutable { return detail::RunStream<M>(in, ch, ctx, pipe, log); });
  return q;
}

ErrorQueues GrpcClient::ReadLog(const Context& ctx, pipeline::Pipe pipe) {
  using M = detail::LogMessages;
  auto in = std::make_shared<Inbox<M::Event>>();
  ErrorQueues q{SenderInto<tarnwell::Error>(in), nullptr};
  pipe.DeliverTo(DeliveryInto(in));
  q.result = StartTask(in, pipe, "failed to start stream",
                       [ch = channel_, ctx, pipe, log = detail::TaskLog()](Inbox<M::Event>& in) mutable {
                         return detail::RunStream<M>(in, ch, ctx, pipe, log);
                       });
  return q;
}

ErrorQueues GrpcClient::AddService(const Context& ctx) {
  return StartUnary(conn_, ctx, &tarnwell::Tarnwell::StubInterface::AddService);
}
ErrorQueues GrpcClient::RemoveService(const Context& ctx) {
  return StartUnary(conn_, ctx, &tarnwell::Tarnwell::StubInterface::RemoveService);
}
ErrorQueues GrpcClient::TestConnection(const Context& ctx) {
  return StartUnary(conn_, ctx, &tarnwell::Tarnwell::StubInterface::TestConnection);
}
ErrorQueues GrpcClient::UpdateService(const Context& ctx) {
  return StartUnary(conn_, ctx, &tarnwell::Tarnwell::StubInterface::UpdateService);
}

// A service list or an error report, as one ServiceConfig.
ServicesQueues GrpcClient::ReadServices(const Context& ctx) {
  auto in = std::make_shared<Inbox<ServicesEvent>>();
  ServicesQueues q{SenderInto<Services>(in), SenderInto<tarnwell::Error>(in), nullptr};
  q.result = StartTask(in, std::nullopt, "failed to send msg", [stub = conn_, ctx](Inbox<ServicesEvent>& in) -> Error {
    std::optional<ServicesEvent> ev = in.ch.recv();
    if (!ev) return Error::New("result queue closed");  // unreachable: the inbox is never closed
    tarnwell::ServiceConfig msg;
    if (auto* m = std::get_if<Services>(&*ev)) {
      auto* service = msg.mutable_config()->mutable_service();
      for (auto& [k, v] : *m) (*service)[k] = std::move(v);
      if (auto e = CallUnary(*stub, &tarnwell::Tarnwell::StubInterface::ReadServices, ctx, msg)) {
        return Error::Format("failed to send msg: {}", e);
      }
      return {};
    }
    *msg.mutable_error() = std::move(std::get<tarnwell::Error>(*ev));
    if (auto e = CallUnary(*stub, &tarnwell::Tarnwell::StubInterface::ReadServices, ctx, msg)) {
      return Error::Format("failed to send error: {}", e);
    }
    return {};
  });
  return q;
}

}  // namespace reporting

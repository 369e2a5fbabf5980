#include "protocol/http/server.h"

#include <fmt/format.h>

#include "protocol/http/raw.h"
#include "protocol/http/router.h"

namespace protocol::http {

HttpServer::HttpServer(std::shared_ptr<Reader> requestStream,
                       std::shared_ptr<Writer> responseStream)
    : reader_(std::move(requestStream)), writer_(std::move(responseStream)) {}

// Defaulted here because deleting router_ needs the complete Router type.
HttpServer::~HttpServer() = default;

void HttpServer::SetReqRespStream(std::shared_ptr<Reader> reader, std::shared_ptr<Writer> writer) {
  reader_ = std::move(reader);
  writer_ = std::move(writer);
}

void HttpServer::RegisterRoutes(std::span<const Route> routes) {
  if (!router_) router_ = std::make_unique<Router>();
  for (const auto& r : routes) {
    // Both lists grow together, one entry per route, so the index from Router::Find is also valid
    // in routes_.
    router_->Add(r.Path);
    routes_.push_back(std::make_shared<const Route>(r));
  }
}

support::Result<Request> HttpServer::ReceiveRequest() {
  if (!reader_) return support::Fail(support::Error::New("no request stream"));
  auto req = ReadRequest(*reader_);
  if (!req) return req;
  // Done even when no routes exist, so a bad escape always fails the call. req->Path keeps the
  // undecoded target with its query.
  auto path = TargetPath(req->Path);
  if (!path) return support::Fail(path.error());
  if (router_) {
    if (auto m = router_->Find(*path)) {
      req->Route = routes_[m->index];
      req->PathParams = std::move(m->vars);
    }
  }
  return req;
}

std::string ResponseWire(const Response& response) {
  std::string out;
  std::string_view reason = StatusText(response.Status);
  std::string fallback;
  if (reason.empty()) {
    fallback = fmt::format("status code {}", response.Status);
    reason = fallback;
  }
  out += fmt::format("HTTP/1.1 {:03d} {}\r\nConnection: close\r\n", response.Status, reason);
  Headers headers = response.Headers;
  headers.SetKeyValue(HeaderRequestID, response.RequestID);
  AppendHeaderLines(out, headers, {"Content-Length", "Transfer-Encoding", "Trailer"});
  out += "\r\n";
  if (response.Body) out += *response.Body;
  return out;
}

support::Error HttpServer::SendResponse(const Response& response) {
  if (!writer_) return support::Error::New("no response stream");
  const std::string wire = ResponseWire(response);
  auto n = writer_->Write(std::span<const char>(wire.data(), wire.size()));
  if (!n) return n.error();
  return {};
}

}  // namespace protocol::http

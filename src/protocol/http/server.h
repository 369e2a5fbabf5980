#pragma once
// The serving side of the plugin protocol: reads one request, matches its
// path against the registered routes and writes one response.

#include <memory>
#include <span>
#include <vector>

#include "protocol/model.h"
#include "protocol/stream.h"
#include "support/error.h"

namespace protocol::http {

class Router;

class HttpServer final : public Server {
 public:
  HttpServer(std::shared_ptr<Reader> requestStream, std::shared_ptr<Writer> responseStream);
  ~HttpServer() override;

  // Reads the request through 4096-byte blocks. A failure in the head is
  // returned; a failure inside the body is kept in Request::BodyError. Route
  // and PathParams are set when a registered template matches.
  support::Result<Request> ReceiveRequest() override;
  // Templates are compiled here, once; later calls append.
  void RegisterRoutes(std::span<const Route> routes) override;
  // Writes the whole response in one Write call.
  support::Error SendResponse(const Response& response) override;
  void SetReqRespStream(std::shared_ptr<Reader> reader, std::shared_ptr<Writer> writer) override;

 private:
  std::shared_ptr<Reader> reader_;
  std::shared_ptr<Writer> writer_;
  std::unique_ptr<Router> router_;  // made by the first RegisterRoutes
  std::vector<std::shared_ptr<const Route>> routes_;  // by router entry index
};

// The response in wire form: status line, "Connection: close", the headers
// sorted by name with "X-Request-Id" taken from RequestID, an empty line
// and the unframed body.
std::string ResponseWire(const Response& response);

}  // namespace protocol::http

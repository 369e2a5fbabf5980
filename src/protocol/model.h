#pragma once
// Protocol-neutral message records: one request in, one response out, and the
// helpers that build every answer the plugin gives.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/headers.h"
#include "protocol/stream.h"
#include "support/error.h"

namespace protocol {

// The HTTP status code (this system uses 200, 400, 404 and 500).
using ResponseStatus = int;

using Parameters = std::map<std::string, std::vector<std::string>>;

struct Request;
struct Response;

// A handler: request in, response or error out (the listener answers an
// error with a 500).
using HandleRoute = std::function<support::Result<Response>(Request&)>;

struct Route {
  std::string Path;  // path template matched against request targets
  HandleRoute Handle;
};

struct Request {
  // The request target exactly as on the request line (path and query).
  std::string Path;
  protocol::Headers Headers;
  // The body bytes. On requests read by the server the body has already been
  // read; a failure while reading it is kept in BodyError and reported when
  // the handler reads the body, so that a request with a sound head still
  // reaches its handler.
  std::string Body;
  support::Error BodyError;
  Parameters Params;
  // The route whose template matched Path; null when none did.
  std::shared_ptr<const protocol::Route> Route;
  std::map<std::string, std::string> PathParams;
  std::string RequestID;

  // The body (valid while the request lives), or the error met while it
  // was read.
  support::Result<std::string_view> ReadBody() const {
    if (BodyError) return support::Fail(BodyError);
    return Body;
  }
};

struct Response {
  protocol::Headers Headers;
  std::optional<std::string> Body;
  ResponseStatus Status = 0;
  std::string RequestID;  // written as "X-Request-Id"

  // Turns this into an error response. An existing body is kept, Base64
  // encoded, after the error text so that nothing the caller built is lost.
  void SetError(ResponseStatus status, const support::Error& err);
};

Response CreateSuccessResponse(std::string body, std::string_view brokerPath,
                               std::string_view persist, ResponseStatus status,
                               std::string_view requestID);

Response CreateErrorResponse(ResponseStatus status, std::string_view brokerPath,
                             const support::Error& err);

// The serving side: one request in, one response out.
class Server {
 public:
  virtual ~Server() = default;
  virtual support::Result<Request> ReceiveRequest() = 0;
  virtual void RegisterRoutes(std::span<const Route> routes) = 0;
  virtual support::Error SendResponse(const Response& response) = 0;
  // Replaces both streams, which the server shares with the code that made
  // them.
  virtual void SetReqRespStream(std::shared_ptr<Reader> reader, std::shared_ptr<Writer> writer) = 0;
};

// A response as a client read it. A failure inside the body does not lose
// the head or the bytes read so far: they stay in Message and the failure in
// BodyError.
struct ReceivedResponse {
  Response Message;
  support::Error BodyError;

  // The whole response, or the error met while its body was read.
  support::Result<Response> Complete() && {
    if (BodyError) return support::Fail(BodyError);
    return std::move(Message);
  }
};

// The calling side: one request out, one response in.
class Client {
 public:
  virtual ~Client() = default;
  // Fails when the head cannot be read; see ReceivedResponse for the body.
  virtual support::Result<ReceivedResponse> ReceiveResponse() = 0;
  virtual support::Error SendRequest(const Request& request) = 0;
};

}  // namespace protocol

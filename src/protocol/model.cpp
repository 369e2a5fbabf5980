#include "protocol/model.h"

#include <utility>

#include "support/base64.h"

namespace protocol {

void Response::SetError(ResponseStatus status, const support::Error& err) {
  Status = status;
  Headers.SetKeyValue(HeaderErrorCode, err.message());
  Headers.SetKeyValue(HeaderContentType, "text/plain");
  std::string body = err.message();
  // The old body has to be encoded before Body is overwritten below. The test is for presence, not
  // length, so an empty body still adds the marker line.
  if (Body) {
    body += "\nContent (Base64 Encoded):\n";
    body += support::Base64Encode(*Body);
  }
  Body = std::move(body);
}

Response CreateSuccessResponse(std::string body, std::string_view brokerPath,
                               std::string_view persist, ResponseStatus status,
                               std::string_view requestID) {
  Response r;
  r.Status = status;
  r.Body = std::move(body);
  r.Headers.SetKeyValue(HeaderContentType, "text/json");
  if (!brokerPath.empty()) r.Headers.SetKeyValue(HeaderBrokerPath, std::string(brokerPath));
  if (!persist.empty()) r.Headers.SetKeyValue(HeaderPersistData, std::string(persist));
  if (!requestID.empty()) r.Headers.SetKeyValue(HeaderRequestID, std::string(requestID));
  r.RequestID = std::string(requestID);
  return r;
}

Response CreateErrorResponse(ResponseStatus status, std::string_view brokerPath,
                             const support::Error& err) {
  Response r;
  r.SetError(status, err);
  if (!brokerPath.empty()) r.Headers.SetKeyValue(HeaderBrokerPath, std::string(brokerPath));
  return r;
}

}  // namespace protocol

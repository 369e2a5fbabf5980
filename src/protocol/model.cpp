#include "protocol/model.h"

#include <utility>

namespace protocol {

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                       static_cast<unsigned char>(data[i + 1]) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

void Response::SetError(ResponseStatus status, const support::Error& err) {
  Status = status;
  Headers.SetKeyValue(HeaderErrorCode, err.message());
  Headers.SetKeyValue(HeaderContentType, "text/plain");
  std::string body = err.message();
  if (Body) {
    body += "\nContent (Base64 Encoded):\n";
    body += Base64Encode(*Body);
  }
  Body = std::move(body);
}

Response CreateSuccessResponse(std::string body, std::string_view brokerPath,
                               std::string_view persist, ResponseStatus status,
                               std::string_view transactionID) {
  Response r;
  r.Status = status;
  r.Body = std::move(body);
  r.Headers.SetKeyValue(HeaderContentType, "text/json");
  if (!brokerPath.empty()) r.Headers.SetKeyValue(HeaderBrokerPath, std::string(brokerPath));
  if (!persist.empty()) r.Headers.SetKeyValue(HeaderPersistData, std::string(persist));
  if (!transactionID.empty()) r.Headers.SetKeyValue(HeaderRequestID, std::string(transactionID));
  r.TransactionID = std::string(transactionID);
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

/*
 * Sends the stored key text to the agent and turns its answer into a key or an error. A transport
 * failure is returned as it came; an answer is judged by status and body.
 */
#include "encryption/agent_rsa.h"

#include "support/wipe.h"

namespace encryption {

const support::Error ErrDecryption = support::Error::New("decryption error");

namespace {
constexpr std::string_view kDecryptionErrorBody = "crypto/rsa: decryption error";
}

support::Result<std::string> AgentRsaDecipher::Decrypt(std::string_view /*key*/, std::string_view data) {
  auto response = pipe_.SendAndRecv("/data", data);
  if (!response) return support::Fail(response.error());
  // Parsing copies the body, so the wipe below does not touch the result.
  auto body = ParseDecipherResponse(*response);
  // The response's copy of the key goes; only the returned one remains.
  if (response->Body) support::WipeString(*response->Body);
  return body;
}

support::Result<std::string> ParseDecipherResponse(const protocol::Response& response) {
  std::string_view body = response.Body ? std::string_view(*response.Body) : std::string_view();
  if (response.Status == 200) return std::string(body);
  // An exact match: a trailing newline already makes it a general failure.
  if (response.Status == 500 && body == kDecryptionErrorBody) {
    return support::Fail(ErrDecryption);
  }
  return support::Fail(support::Error::Format(
      "received {} status-code from agent-core decipher service: {}", response.Status, body));
}

}  // namespace encryption

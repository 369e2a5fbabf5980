#pragma once
// The RSA-wrapped key of a stored service, decrypted by the agent, which
// holds the private key.

#include "agent/decipher_client.h"
#include "encryption/decipher.h"
#include "protocol/model.h"

namespace encryption {

// Has the agent's decipher service decrypt `data` (the stored key text, sent
// unchanged to "/data"). `key` is unused: the agent holds the private key.
class AgentRsaDecipher final : public Decipher {
 public:
  explicit AgentRsaDecipher(agent::DecipherClient& pipe) : pipe_(pipe) {}
  support::Result<std::string> Decrypt(std::string_view key, std::string_view data) override;

 private:
  agent::DecipherClient& pipe_;
};

// The decipher service's answer: 200 gives the body; 500 with exactly
// "crypto/rsa: decryption error" gives ErrDecryption; anything else fails
// with the status and body.
support::Result<std::string> ParseDecipherResponse(const protocol::Response& response);

}  // namespace encryption

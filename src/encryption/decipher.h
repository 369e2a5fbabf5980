#pragma once
// The two ciphers behind one interface: AES-CFB for the stored configuration
// (decrypted here) and RSA for its key (decrypted by the agent, which holds
// the private key).

#include <string>
#include <string_view>

#include "agentcore/pipe.h"
#include "plugin/protocol/model.h"
#include "support/error.h"

namespace encryption {

class Decipher {
 public:
  virtual ~Decipher() = default;
  // The plaintext belongs to the caller, who wipes it when done.
  virtual support::Result<std::string> Decrypt(std::string_view key, std::string_view data) = 0;
};

// AES in CFB mode with 128-bit segments; `data` is the 16-byte IV followed by
// the ciphertext. Keys of 16, 24 or 32 bytes select AES-128/192/256.
class aes256 final : public Decipher {
 public:
  support::Result<std::string> Decrypt(std::string_view key, std::string_view data) override;
};

// Has the agent's decipher service decrypt `data` (the stored key text, sent
// unchanged to "/data"). `key` is unused: the agent holds the private key.
class rsa2048 final : public Decipher {
 public:
  explicit rsa2048(agentcore::ACPipeClient& pipe) : pipe_(pipe) {}
  support::Result<std::string> Decrypt(std::string_view key, std::string_view data) override;

 private:
  agentcore::ACPipeClient& pipe_;
};

// The decipher service's answer: 200 gives the body; 500 with exactly
// "crypto/rsa: decryption error" gives entity::ErrDecryption; anything else
// fails with the status and body.
support::Result<std::string> parse(const protocol::Response& response);

}  // namespace encryption

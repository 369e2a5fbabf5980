#pragma once
// The agent's side of stored secrets for tests: RSA key pairs made at test
// time, settings sealed by devkit-seal, and a devkit-decipher child serving
// a local pipe.

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/error.h"

namespace testkit {

// Writes a fresh 2048-bit RSA private key and its public key as PEM files.
support::Error WriteRsaKeyPair(const std::string& privatePath, const std::string& publicPath);

// One service as the plugin stores it.
struct Sealed {
  std::string cfg, key;
};

// Seals plain settings JSON for the holder of `publicPath`'s private key;
// `scratchDir` receives the settings file that devkit-seal reads.
support::Result<Sealed> Seal(const std::string& scratchDir, const std::string& settingsJSON,
                             const std::string& publicPath);

// devkit-decipher on `pipe` (\\.\pipe\NAME) holding `privateKeyPath`;
// stopped on destruction.
class DecipherProcess {
 public:
  // Returns once the pipe accepts connections.
  static support::Result<std::unique_ptr<DecipherProcess>> Start(const std::string& pipe,
                                                                  const std::string& privateKeyPath);
  DecipherProcess(const DecipherProcess&) = delete;
  DecipherProcess& operator=(const DecipherProcess&) = delete;
  ~DecipherProcess();

  const std::string& Pipe() const { return pipe_; }
  pid_t Pid() const { return pid_; }

 private:
  DecipherProcess() = default;
  pid_t pid_ = -1;
  std::string pipe_;
};

}  // namespace testkit

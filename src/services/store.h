#pragma once
// The services file: a JSON object mapping service names to their encrypted
// {cfg, key} pair. Every operation reads the file afresh; nothing is cached.

#include <string>

#include "services/settings.h"
#include "support/error.h"

namespace services {

// Returned by Add when the name is taken; compare with ==.
extern const support::Error ErrConfigAlreadyExists;

class Store {
 public:
  virtual ~Store() = default;
  virtual support::Error Add(const std::string& name, const EncryptedService& cfg) = 0;
  virtual support::Error InitConfigFile() = 0;
  virtual support::Result<EncryptedService> Read(const std::string& name) = 0;
  virtual support::Result<EncryptedServices> ReadAll() = 0;
  virtual support::Error Remove(const std::string& name) = 0;
  virtual support::Error Update(const std::string& name, const EncryptedService& cfg) = 0;
};

// The file-backed store. A plain value: copy it freely.
//
// Changes are read-modify-write cycles under an exclusive flock on
// Path + ".lock", and the new content replaces the file by rename, so
// concurrent plugin processes never lose each other's changes and a reader
// never sees a half-written file. When Path is a symbolic link, the file it
// leads to is the one replaced (the link stays).
class FileStore final : public Store {
 public:
  explicit FileStore(std::string path) : Path(std::move(path)) {}

  support::Error Add(const std::string& name, const EncryptedService& cfg) override;
  // Creates the file holding "{}" only when it does not exist; any other
  // state (including a damaged file or a failing stat) is left alone.
  support::Error InitConfigFile() override;
  // Fails with "config doesn't exist" when the name is absent.
  support::Result<EncryptedService> Read(const std::string& name) override;
  support::Result<EncryptedServices> ReadAll() override;
  // Fails with "service doesn't exist" when the name is absent.
  support::Error Remove(const std::string& name) override;
  // Fails with "config doesn't exist" when the name is absent.
  support::Error Update(const std::string& name, const EncryptedService& cfg) override;

  std::string Path;  // absolute path of the services file
};

// Far above any real services file (about a kilobyte per service); a
// larger file is refused rather than read.
inline constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

}  // namespace services

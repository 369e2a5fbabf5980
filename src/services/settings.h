#pragma once
// Records of one stored service, shared by the store, the parser and the
// database driver.

#include <map>
#include <string>

namespace services {

// One stored service exactly as the reporting service sent it: both texts stay
// encrypted on disk.
struct EncryptedService {
  std::string Cfg;  // "cfg": Base64 of IV + AES-CFB ciphertext
  std::string Key;  // "key": the RSA-wrapped AES key, as the decipher service takes it
  friend bool operator==(const EncryptedService&, const EncryptedService&) = default;
};

// The whole services file: service name (case-sensitive) -> entry.
using EncryptedServices = std::map<std::string, EncryptedService>;

// Decrypted connection settings; lives only in memory for one request.
struct ConnectionSettings {
  std::string Type;      // "dbtype": "mssql", "mysql" or "postgres"
  std::string Server;    // "server"
  std::string Port;      // "port"
  std::string User;      // "user"
  std::string Password;  // "password"
  std::string DBName;    // "db"
};

// Overwrites every text of the settings (the password among them) before
// their memory is released.
void Wipe(ConnectionSettings& settings);

}  // namespace services

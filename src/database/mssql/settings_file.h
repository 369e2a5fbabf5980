#pragma once
// Each login attempt's FreeTDS configuration: this db-lib version takes the
// encryption mode and the CA setting only from a configuration file
// (DBSETENCRYPT does nothing). User, password and database go into the
// login record, so the file never holds a secret. The file lives only
// while the attempt does (posix/settings_file.cpp: an anonymous memory
// file; windows/settings_file.cpp: handed to FreeTDS's own fopen).

#include <memory>
#include <string>
#include <string_view>

#include "database/client.h"
#include "services/settings.h"
#include "support/error.h"

namespace database::mssql {

// The configuration section every attempt's file holds; db-lib names the
// server by it.
inline constexpr std::string_view kSection = "tarnwell";

// Host names, IPv4 and IPv6 literals; nothing that could end a line or a
// setting in the file.
bool ValidHost(std::string_view host);
bool ValidPort(std::string_view port);

// The attempt's configuration text, for settings that passed the checks.
std::string SettingsText(const services::ConnectionSettings& cfg, const Attempt& attempt);

// One attempt's file, for as long as this object lives.
class SettingsFile {
 public:
  SettingsFile();
  ~SettingsFile();
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;

  support::Error Write(std::string text);
  // What db-lib is told to read (dbsetifile).
  std::string path() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace database::mssql

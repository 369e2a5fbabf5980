#include "database/mssql/settings_file.h"

#include <algorithm>
#include <charconv>

#include "database/guard/peer_trust.h"

namespace database::mssql {
namespace {

// CA file for a verified attempt; "system" means the system's roots. The
// plugin checks the chain itself in the handshake (tds_hooks.h), but
// FreeTDS verifies only when it is given a file it can load.
std::string CaFile(const Attempt& attempt) {
  if (!attempt.caFile.empty()) return attempt.caFile;
  const std::string& forTests = DatabaseRootsForTests();
  return forTests.empty() ? "system" : forTests;
}

}  // namespace

bool ValidHost(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':';
  });
}

bool ValidPort(std::string_view p) {
  unsigned v = 0;
  auto r = std::from_chars(p.data(), p.data() + p.size(), v);
  return !p.empty() && r.ec == std::errc() && r.ptr == p.data() + p.size() && v >= 1 && v <= 65535;
}

// Every attempt requires encryption, so the login, which carries the
// password, always travels in TLS (a server that supports none is refused
// before it: WireGuard). The first attempt, and the verified mode's only
// one, verify the certificate and its name, and need the whole connection
// encrypted; the default second attempt takes any certificate, as SQL
// Server's own self-signed one usually is, and a server that encrypts the
// login alone.
std::string SettingsText(const services::ConnectionSettings& cfg, const Attempt& attempt) {
  std::string s = "[" + std::string(kSection) + "]\n\thost = " + cfg.Server + "\n\tport = " + cfg.Port +
                  "\n\ttds version = 7.4\n\tencryption = require\n";
  if (attempt.mode != AttemptMode::kPlainSecond) {
    s += "\tca file = " + CaFile(attempt) + "\n\tcheck certificate hostname = yes\n";
  }
  return s;
}

}  // namespace database::mssql

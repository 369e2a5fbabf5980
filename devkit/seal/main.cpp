// devkit-seal: seals plain connection settings into the {cfg, key} pair the
// plugin stores, for a decipher service holding the matching private key.
// Prints {"cfg": ..., "key": ...} on standard output.

#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "sealing/sealing.h"
#include "support/files.h"

// Runs one sealing from the command line: the two required paths are parsed, the settings file is
// read as raw bytes, and Seal turns it into two Base64 texts printed as one JSON line. A failed
// read and a failed seal end in the same error branch, which leaves standard output empty and
// returns 1.
int main(int argc, char** argv) {
  CLI::App app{
      "Seals plain connection settings into the encrypted {cfg, key} pair the plugin stores\n"
      "and prints it as JSON: cfg = Base64(IV + AES-256-CFB(settings)) under a fresh key,\n"
      "key = that AES key, RSA-OAEP-SHA256-encrypted for the decipher service's public key.\n\n"
      "Example:\n"
      "  devkit-seal --settings settings.json --public-key pub.pem > sealed.json"};
  std::string settingsPath, publicKeyPath;
  app.add_option("-s,--settings", settingsPath,
                 "settings JSON file (dbtype, server, port, user, password, db); sealed byte for "
                 "byte")
      ->required();
  app.add_option("-k,--public-key", publicKeyPath,
                 "PEM file with the RSA public key of the decipher service")
      ->required();
  // The macro returns from main itself on a parse error or --help, so both paths are set below.
  CLI11_PARSE(app, argc, argv);

  auto settings = support::ReadFile(settingsPath, std::size_t{16} << 20);
  auto sealed = settings ? devkit::Seal(std::move(*settings), publicKeyPath)
                         : std::unexpected(settings.error());
  if (!sealed) {
    std::cerr << "devkit-seal: " << sealed.error().message() << "\n";
    return 1;
  }
  // Base64 text is plain ASCII, so dump() meets no invalid UTF-8.
  std::cout << nlohmann::json{{"cfg", sealed->cfg}, {"key", sealed->key}}.dump() << "\n";
  return 0;
}

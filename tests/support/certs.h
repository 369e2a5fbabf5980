#pragma once
// Certificates made at test time (never committed): a CA, server
// certificates it signs, and self-signed ones. EC P-256 keys, valid from an
// hour ago for one day.

#include <string>
#include <vector>

#include "support/error.h"
#include "tests/support/temp_dir.h"  // WriteFile puts them on disk

namespace testkit {

struct KeyPair {
  std::string certPEM;
  std::string keyPEM;
};

struct Names {
  std::string commonName;
  std::vector<std::string> dns;  // subjectAltName DNS entries
  std::vector<std::string> ips;  // subjectAltName IP entries
};

support::Result<KeyPair> MakeCA(const std::string& commonName);
// A server certificate signed by `ca`.
support::Result<KeyPair> MakeServer(const KeyPair& ca, const Names& names);
// The same, valid only until a day ago.
support::Result<KeyPair> MakeExpiredServer(const KeyPair& ca, const Names& names);
// A server certificate that signs itself (no CA knows it).
support::Result<KeyPair> MakeSelfSigned(const Names& names);

}  // namespace testkit

#pragma once
// Whether a TLS peer's certificate chain verifies for the host name the
// plugin dialled: the check the reporting link and the database guards
// make themselves. Roots are looked up only while a chain is checked, and
// on Linux by subject hash in the system's certificate folder, so that a
// process that never checks a chain, or checks one, does not parse the
// whole CA bundle (about 50 ms of CPU for Debian's 144 roots).

#include <string>
#include <string_view>
#include <vector>

using X509_STORE = struct x509_store_st;

namespace trust {

// What a chain must lead to. Both empty: the machine's trust store (on
// Windows its "ROOT" store, elsewhere the CA bundle the system keeps).
struct Roots {
  std::string pem;   // trusted roots as PEM text
  std::string file;  // a PEM file of trusted roots
};

// chain: the certificates the server presented, DER, its own first. host:
// a DNS name, or an IPv4/IPv6 literal checked against IP addresses. Names
// are matched against the certificate's subject alternative names only: a
// certificate that names its host in the subject's common name alone does
// not verify.
bool ChainVerifies(const std::vector<std::string>& chain, const std::string& host, const Roots& roots = {});

// As ChainVerifies, but says why not: X509_V_OK (0) when the chain
// verifies, otherwise OpenSSL's X509_V_ERR_* code of the failure.
int CheckChain(const std::vector<std::string>& chain, const std::string& host, const Roots& roots = {});

// OpenSSL's words for a CheckChain code ("certificate has expired",
// "hostname mismatch", "unable to get local issuer certificate").
std::string ReasonOf(int code);

// The DER certificates of a PEM text, in order; unreadable text ends it.
std::vector<std::string> DerChain(std::string_view pem);

// Adds every root of the machine's trust store to `store`.
void AddSystemRoots(X509_STORE* store);

// Where a TLS library may look the machine's roots up one by one, by
// subject hash, without reading them all (Linux: the system's hashed
// certificate folder); empty where there is none (Windows).
std::string MachineRootsFolder();

// For tests: the hashed folder and the bundle file that stand for the
// machine's store (Linux). Empty texts restore the system's.
void SetMachineStoreForTests(std::string folder, std::string bundle);

}  // namespace trust

#pragma once
// Whether a database server's certificate chain verifies for the host name
// the settings use: the one test a server must pass before the plugin
// sends it the password itself, or, in the verified mode, anything at all.

#include <string>
#include <vector>

#include "trust/trust.h"

namespace database {

// X509_V_OK (0), or OpenSSL's code of why the chain (DER, the server's own
// first) does not verify for `host` against `roots` (empty: the machine's
// trust store, or the tests' CA file when one is set).
int CheckPeerChain(const std::vector<std::string>& chain, const std::string& host, const trust::Roots& roots = {});

// For tests: the CA file every database TLS check trusts in place of the
// machine's store (this one, and the SQL Server library's verified
// attempt). An empty path restores the machine's store.
void SetDatabaseRootsForTests(std::string caFile);
// The CA file set for tests, or empty.
const std::string& DatabaseRootsForTests();

}  // namespace database

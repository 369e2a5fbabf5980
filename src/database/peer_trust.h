#pragma once
// Whether a database server's certificate chain verifies against the
// machine's trust store for the host name the settings use: the one test a
// server must pass before the plugin sends it the password itself.

#include <string>
#include <vector>

namespace database {

// chain: the certificates the server presented, DER, its own first.
bool ChainVerifies(const std::vector<std::string>& chain, const std::string& host);

// For tests: the CA file every database TLS check trusts in place of the
// machine's store (this one, and the SQL Server library's verified
// attempt). An empty path restores the machine's store.
void SetDatabaseRootsForTests(std::string caFile);
// The CA file set for tests, or empty.
const std::string& DatabaseRootsForTests();

}  // namespace database

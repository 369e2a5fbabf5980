/*
 * Passes certificate chains to the trust module for checking, with a root file that tests can
 * replace through one process-wide path.
 */
#include "database/peer_trust.h"

#include <utility>

#include "trust/trust.h"

namespace database {
namespace {

// A function-local static is built on first use, so static initialization order does not matter.
std::string& RootsForTests() {
  static std::string path;
  return path;
}

}  // namespace

bool ChainVerifies(const std::vector<std::string>& chain, const std::string& host) {
  return trust::ChainVerifies(chain, host, trust::Roots{"", RootsForTests()});
}

void SetDatabaseRootsForTests(std::string caFile) { RootsForTests() = std::move(caFile); }
const std::string& DatabaseRootsForTests() { return RootsForTests(); }

}  // namespace database

/*
 * Chooses the roots for trust::CheckChain: the caller's when either field is set, so a CA file set
 * for tests replaces only the default store.
 */
#include "database/guard/peer_trust.h"

#include <utility>

namespace database {
namespace {

std::string& RootsForTests() {
  // Function-local, so it is constructed on first use.
  static std::string path;
  return path;
}

}  // namespace

int CheckPeerChain(const std::vector<std::string>& chain, const std::string& host, const trust::Roots& roots) {
  const bool machine = roots.pem.empty() && roots.file.empty();
  return trust::CheckChain(chain, host, machine ? trust::Roots{"", RootsForTests()} : roots);
}

void SetDatabaseRootsForTests(std::string caFile) { RootsForTests() = std::move(caFile); }
const std::string& DatabaseRootsForTests() { return RootsForTests(); }

}  // namespace database

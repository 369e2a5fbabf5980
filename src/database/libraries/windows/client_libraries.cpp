// libpq and db-lib linked into the .exe (their archives' guarded calls are
// renamed to the plugin's: scripts/windows-deps, guard/).
#include "database/libraries/client_libraries.h"
#include "database/libraries/library.h"

namespace database::libs {

support::Result<const Libpq*> LoadLibpq() {
  return FromLinked(gLibpq, [](Libpq& t) { TW_LIBPQ_FUNCTIONS(TW_LINKED) });
}

support::Result<const Sybdb*> LoadSybdb() {
  return FromLinked(gSybdb, [](Sybdb& t) { TW_SYBDB_FUNCTIONS(TW_LINKED) });
}

}  // namespace database::libs

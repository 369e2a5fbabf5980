// libpq and db-lib, loaded the first time a request needs their kind.
#include "database/libraries/client_libraries.h"

#include "database/guard/libpq_hooks.h"
#include "database/guard/tds_hooks.h"
#include "database/libraries/posix/shared_library.h"

namespace database::libs {

support::Result<const Libpq*> LoadLibpq() {
  return FromShared(gLibpq, "PostgreSQL", "libpq.so.5", [](Libpq& t, auto& get) { TW_LIBPQ_FUNCTIONS(TW_RESOLVED) },
                    &HookLibpq);
}

support::Result<const Sybdb*> LoadSybdb() {
  return FromShared(gSybdb, "SQL Server", "libsybdb.so.5", [](Sybdb& t, auto& get) { TW_SYBDB_FUNCTIONS(TW_RESOLVED) },
                    &HookSybdb);
}

}  // namespace database::libs

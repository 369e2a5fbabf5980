// MariaDB Connector/C, loaded the first time a request needs it (a build
// without its static archive).
#include "database/guard/tls_verify.h"
#include "database/libraries/client_libraries.h"
#include "database/libraries/posix/shared_library.h"

namespace database::libs {

support::Result<const Mariadb*> LoadMariadb() {
  return FromShared(gMariadb, "MySQL", "libmariadb.so.3",
                    [](Mariadb& t, auto& get) { TW_MARIADB_FUNCTIONS(TW_RESOLVED) }, &HookMariadbTls);
}

}  // namespace database::libs

// MariaDB Connector/C linked into the program: the .exe's, and the Linux
// build's when its static archive is at hand (cmake/Dependencies.cmake).
// Its SSL_connect is the plugin's verified one there (tw_my_SSL_connect,
// guard/tls_verify.h).
#include "database/libraries/client_libraries.h"
#include "database/libraries/library.h"

namespace database::libs {

support::Result<const Mariadb*> LoadMariadb() {
  return FromLinked(gMariadb, [](Mariadb& t) {
    TW_MARIADB_FUNCTIONS(TW_LINKED)
    // Every connection names its port. Without a default port set, the
    // library would first look one up in the system's services database
    // (a search for name service modules, then /etc/services).
    mysql_port = 3306;
  });
}

}  // namespace database::libs

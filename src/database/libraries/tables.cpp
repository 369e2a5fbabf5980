#include "database/libraries/library.h"

namespace database::libs {

Library<Libpq> gLibpq;
Library<Mariadb> gMariadb;
Library<Sybdb> gSybdb;

const Libpq& pq() { return gLibpq.table; }
const Mariadb& my() { return gMariadb.table; }
const Sybdb& syb() { return gSybdb.table; }

}  // namespace database::libs

#pragma once
// The table of one client library (client_libraries.h), filled once per
// process, and the filling of a table from a library linked into the
// program. Internal to libraries/.

#include <mutex>

#include "database/libraries/client_libraries.h"
#include "support/error.h"

namespace database::libs {

template <class Table>
struct Library {
  std::once_flag once;
  Table table;
  support::Error err;
};

// The process's tables (tables.cpp), filled by the Load calls of the
// platform's files.
extern Library<Libpq> gLibpq;
extern Library<Mariadb> gMariadb;
extern Library<Sybdb> gSybdb;

// For the TW_*_FUNCTIONS lists: each slot holds the linked function.
#define TW_LINKED(f) t.f = &::f;

template <class Table, class Fill>
support::Result<const Table*> FromLinked(Library<Table>& lib, Fill fill) {
  std::call_once(lib.once, [&] { fill(lib.table); });
  return &lib.table;
}

}  // namespace database::libs

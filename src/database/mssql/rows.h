#pragma once
// A statement's first result set as db-lib hands it over: each row's
// values rendered from db-lib's raw bytes into their text forms.

#include <memory>

#include <sybfront.h>
#include <sybdb.h>

#include "database/client.h"

namespace database::mssql {

// The rows of the result set under way on `p` (none when null).
std::unique_ptr<Rows> NewRows(DBPROCESS* p);

// Reads and discards whatever the current batch still sends.
void Drain(DBPROCESS* p);

}  // namespace database::mssql

#pragma once
// The base type of a SQL_VARIANT value as FreeTDS read it off the wire.
//
// db-lib hands a variant over without it: dbdata() gives the value's bytes,
// dbcoltype() says only SYBVARIANT, and db-lib's own conversions of a
// variant read its bytes as the wrong thing. FreeTDS keeps the base type
// beside the value, in the column data of the current row; it is read from
// there, through the layout of FreeTDS 1.3.17's records (the version both
// builds link), and only when the library says it is that version and the
// record found holds the very bytes dbdata() gave.

#include <sybfront.h>
#include <sybdb.h>

namespace database::mssql {

// The TDS type code of the value in column `col` (1-based) of the current
// row, whose bytes dbdata() gave as `data`; 0 when it cannot be known.
int VariantBaseType(DBPROCESS* process, int col, const BYTE* data);

}  // namespace database::mssql

#pragma once
// The form a column's values are sent in, chosen once per query from the
// kind and the column's type id (values.h FormsOf). Every kind's values are
// text; only PostgreSQL's text of some types differs from their native
// form and is rewritten. (SQL Server's values are rendered into their text
// by the client, from db-lib's raw bytes: mssql.h.)

#include <cstdint>

namespace database {

enum class ValueForm : std::uint8_t {
  kText,           // the bytes as received when valid UTF-8, else hexadecimal
  kPgBool,         // "t"/"f" -> "true"/"false"
  kPgFloat,        // shortest round-trip double text
  kPgBytea,        // hex or escape text -> the bytes
  kPgDate,         // RFC 3339 at midnight UTC
  kPgTimestamp,    // RFC 3339 in UTC
  kPgTimestamptz,  // RFC 3339 with the server's offset
  kPgTime,         // RFC 3339 on 0000-01-01, UTC
  kPgTimetz,       // RFC 3339 on 0000-01-01 with the offset
};

}  // namespace database

#pragma once
// How one column's raw value becomes the bytes that are sent, chosen once per
// query from the database kind and the column's type (format.h; for SQL
// Server from its wire type table, mssql_types.h).

#include <cstdint>

namespace database {

enum class Scan : std::uint8_t {
  Text,           // the bytes as received
  PgBool,         // "t"/"f" -> "true"/"false"
  PgFloat,        // shortest round-trip double text
  PgBytea,        // hex or escape text -> the bytes
  PgDate,         // RFC 3339 at midnight UTC
  PgTimestamp,    // RFC 3339 in UTC
  PgTimestamptz,  // RFC 3339 with the server's offset
  PgTime,         // RFC 3339 on 0000-01-01, UTC
  PgTimetz,       // RFC 3339 on 0000-01-01 with the offset
  MsChars,        // valid UTF-8 as it is, anything else as hexadecimal
  MsDate,         // the layouts of mssql::CutDateTime, one per type
  MsTime,
  MsDateTime,
  MsDateTime2,
  MsSmallDateTime,
  MsDateTimeOffset,
  MsGuid,  // SQL Server's GUID text
  MsHex,   // lowercase hexadecimal
};

}  // namespace database

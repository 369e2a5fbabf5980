#pragma once
// The text form of column values and the column metadata sent ahead of them.
// PostgreSQL and MySQL values keep the text the server sends, except where
// the PostgreSQL text of a type differs from its native form (booleans,
// floats, bytea, dates and times), which is rewritten to that native form.
// SQL Server values arrive already in their native text form (see
// mssql_types.h) and are printed per type: dates in fixed layouts, GUIDs in
// SQL Server's order, binary and variants as hexadecimal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/client.h"
#include "tarnwell.pb.h"

namespace database {

// How one column's raw value becomes bytes, chosen once per query.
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

tarnwell::Data::Metadata formatMeta(const std::vector<Column>& columns);

// One scan target per column for the kind ("postgres", "mysql", "mssql").
std::vector<Scan> makeScan(std::string_view kind, const std::vector<std::string>& typeNames);

// Appends the byte string of one value (empty for NULL) to out.
void parseVal(std::string_view kind, Scan target, std::optional<std::string_view> raw, std::string& out);
// The value's text as parseVal writes it, without copying it when it is the
// raw value itself (text in valid UTF-8, the common case): then the raw
// view is returned; otherwise the text is built in `scratch`.
std::string_view valueText(std::string_view kind, Scan target, std::optional<std::string_view> raw,
                           std::string& scratch);
// Whether valueText returns this column's values as received whenever they
// are valid UTF-8.
bool sentAsReceived(std::string_view kind, Scan target);

// Valid UTF-8 unchanged, anything else as lowercase hexadecimal.
void parsePostgresMysql(std::string_view bytes, std::string& out);

// Catalog name of a built-in PostgreSQL type, upper case; empty otherwise.
std::string_view PostgresTypeName(std::uint32_t oid);


}  // namespace database

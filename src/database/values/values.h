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
#include "database/values/form.h"
#include "tarnwell.pb.h"

namespace database {

tarnwell::Data::Metadata formatMeta(const std::vector<Column>& columns);

// One scan target per column, from the column type names.
std::vector<Scan> makeScan(Kind kind, const std::vector<std::string>& typeNames);

// Appends the byte string of one value (empty for NULL) to out.
void AppendValue(Kind kind, Scan target, std::optional<std::string_view> raw, std::string& out);
// The value's text as AppendValue writes it, without copying it when it is
// the raw value itself (text in valid UTF-8, the common case): then the raw
// view is returned; otherwise the text is built in `scratch`.
std::string_view valueText(Kind kind, Scan target, std::optional<std::string_view> raw, std::string& scratch);
// Whether valueText returns this column's values as received whenever they
// are valid UTF-8.
bool sentAsReceived(Kind kind, Scan target);

// Appends valid UTF-8 unchanged, anything else as lowercase hexadecimal
// (every kind's text columns).
void AppendUtf8OrHex(std::string_view bytes, std::string& out);

// Catalog name of a built-in PostgreSQL type, upper case; empty otherwise.
std::string_view PostgresTypeName(std::uint32_t oid);

}  // namespace database

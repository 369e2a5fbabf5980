#pragma once
// SQL Server values as db-lib hands them over (raw integers, money halves,
// day and tick counts, numeric digit arrays) turned into the text forms the
// rest of the driver works with. Kept apart from the db-lib calls so the
// arithmetic can be tested without a server.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "database/values/form.h"

namespace database::mssql {

// How db-lib's raw value of a column becomes its native text (mssql.cpp).
enum class Render : std::uint8_t {
  Int,
  Bit,
  Real,         // single precision (the fixed form, NOT NULL columns)
  RealWidened,  // a double widened from the float (the nullable form)
  Float,
  Money,
  DateTime,     // DATETIME and SMALLDATETIME: days and ticks
  DateTimeAll,  // DATE, TIME, DATETIME2, DATETIMEOFFSET
  Decimal,
  Bytes,    // characters (already UTF-8), binary, GUIDs
  Variant,  // rendered as its base type, which only its row knows
};

// Everything the driver knows of one TDS wire type: the column type name
// the metadata carries, how db-lib's raw value is rendered, and how that
// text is printed (Scan, format.h).
struct WireType {
  int code;
  int length;  // the declared length this row is for; 0 for any
  std::string_view name;
  Render render;
  Scan scan;
};

// The row of a wire type and its declared length (nullable types share one
// wire type across sizes). An unknown type has an empty name, keeps its
// bytes and prints them as hexadecimal.
const WireType& WireTypeOf(int code, int length);

// The printing of a column type name; hexadecimal for a name that no wire
// type has.
Scan ScanOf(std::string_view typeName);

// The type name that a printing belongs to: for each date and time layout
// the one type it is for ("DATE" for Scan::MsDate); empty for a printing no
// wire type uses.
std::string_view TypeNameOf(Scan scan);

// Decimal text with exactly `scale` digits after the point ("-0.50",
// "0.05", "7"). The magnitude is big-endian, at most 16 bytes.
void AppendDecimal(std::string& out, bool negative, std::span<const unsigned char> magnitude, int scale);

// MONEY and SMALLMONEY: a count of ten-thousandths, four digits after the point.
void AppendMoney(std::string& out, std::int64_t tenThousandths);

// A DATETIME's 1/300-second ticks as 100 ns units, rounded to the nearest
// millisecond as SQL Server shows it (the last tick of a second is .997).
std::uint64_t DateTimeTicksTo100ns(std::uint32_t ticks);

// Every date and time type travels inside the driver as one fixed text,
// "YYYY-MM-DD hh:mm:ss.fffffff +hh:mm" (DateTimeTextSize bytes), holding the
// wall-clock value and its offset; each type's printed form is a cut of it.
inline constexpr std::size_t DateTimeTextSize = 34;
// days: since 1900-01-01 (may be negative); time: 100 ns units since
// midnight of that day, wall clock; offset: minutes east of UTC.
void AppendDateTimeText(std::string& out, std::int64_t days, std::uint64_t time, int offsetMinutes);

// The printed form of a date-time text for a type name ("DATE", "TIME",
// "DATETIME", "DATETIME2", "SMALLDATETIME", "DATETIMEOFFSET"); empty for any
// other name or a text not made by AppendDateTimeText.
std::string_view CutDateTime(std::string_view text, std::string_view typeName);

// A date-time text (AppendDateTimeText) in RFC 3339: "T" between date and
// time, the fraction without its trailing zeros (none when all are), "Z"
// for a zero offset. Nothing for any other text.
void AppendRfc3339(std::string& out, std::string_view dateTimeText);

// A GUID's 16 bytes in wire order as SQL Server shows it
// (33221100-5544-7766-8899-AABBCCDDEEFF); any other length as lowercase hex.
void AppendGuid(std::string& out, std::string_view bytes);

}  // namespace database::mssql

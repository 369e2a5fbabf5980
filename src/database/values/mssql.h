#pragma once
// SQL Server's column types by TDS wire type, and the arithmetic that turns
// the values db-lib hands over (raw integers, money halves, day and tick
// counts, numeric digit arrays, GUID bytes) into the text each is sent as.
// The client renders each value once, from db-lib's bytes, with these
// (mssql/rows.cpp); kept apart from the db-lib calls so the arithmetic can
// be tested and fuzzed without a server.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>


namespace database::mssql {

// How db-lib's raw value of a column becomes the text it is sent as.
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
  Chars,    // characters, already UTF-8 (valid or not: checked with every kind's text)
  Guid,     // SQL Server's GUID text
  Binary,   // lowercase hexadecimal
  Variant,  // its base type's text, as hexadecimal (only its row knows the base type)
};

// Which part of a date-time a type shows (CutDateTime).
enum class DateLayout : std::uint8_t { None, Date, Time, DateTime, DateTime2, SmallDateTime, DateTimeOffset };

// Everything the client knows of one TDS wire type: the column type name
// the metadata carries, how db-lib's raw value is rendered, and for a date
// or time type the layout it shows.
struct WireType {
  int code;
  int length;  // the declared length this row is for; 0 for any
  std::string_view name;
  Render render;
  DateLayout layout;
};

// The row of a wire type and its declared length (nullable types share one
// wire type across sizes). An unknown type has an empty name and its bytes
// are sent as hexadecimal.
const WireType& WireTypeOf(int code, int length);

// Decimal text with exactly `scale` digits after the point ("-0.50",
// "0.05", "7"). The magnitude is big-endian, at most 16 bytes.
void AppendDecimal(std::string& out, bool negative, std::span<const unsigned char> magnitude, int scale);

// MONEY and SMALLMONEY: a count of ten-thousandths, four digits after the point.
void AppendMoney(std::string& out, std::int64_t tenThousandths);

// A DATETIME's 1/300-second ticks as 100 ns units, rounded to the nearest
// millisecond as SQL Server shows it (the last tick of a second is .997).
std::uint64_t DateTimeTicksTo100ns(std::uint32_t ticks);

// Every date and time value is first one fixed text, "YYYY-MM-DD
// hh:mm:ss.fffffff +hh:mm" (DateTimeTextSize bytes), holding the wall-clock
// value and its offset; each type's form is a cut of it.
inline constexpr std::size_t DateTimeTextSize = 34;
// days: since 1900-01-01 (may be negative); time: 100 ns units since
// midnight of that day, wall clock; offset: minutes east of UTC.
void AppendDateTimeText(std::string& out, std::int64_t days, std::uint64_t time, int offsetMinutes);

// The part of a date-time text a layout shows; empty for DateLayout::None
// or a text not made by AppendDateTimeText.
std::string_view CutDateTime(std::string_view text, DateLayout layout);

// AppendDateTimeText's text, cut to `layout`, appended to out.
void AppendDateTime(std::string& out, std::int64_t days, std::uint64_t time, int offsetMinutes, DateLayout layout);

// A date-time text (AppendDateTimeText) in RFC 3339: "T" between date and
// time, the fraction without its trailing zeros (none when all are), "Z"
// for a zero offset. Nothing for any other text.
void AppendRfc3339(std::string& out, std::string_view dateTimeText);

// A GUID's 16 bytes in wire order as SQL Server shows it
// (33221100-5544-7766-8899-AABBCCDDEEFF); any other length as lowercase hex.
void AppendGuid(std::string& out, std::string_view bytes);

}  // namespace database::mssql

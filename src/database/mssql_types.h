#pragma once
// SQL Server values as db-lib hands them over (raw integers, money halves,
// day and tick counts, numeric digit arrays) turned into the text forms the
// rest of the driver works with. Kept apart from the db-lib calls so the
// arithmetic can be tested without a server.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace database::mssql {

// The column type name for a TDS wire type and its declared length
// (nullable types share one wire type across sizes). Empty when unknown.
std::string_view TypeName(int wireType, int wireLength);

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

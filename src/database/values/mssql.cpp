/*
 * Maps SQL Server wire type codes to a type name and a way of rendering, and turns values of
 * several of those types into text appended to the caller's string. Decimals and money stay
 * integers until a decimal point is inserted into their digits, so no floating point touches them.
 * Dates and times are first written as one fixed-width text, which is then cut by position to the
 * column's layout or rewritten as RFC 3339; the widths written and the positions read must
 * therefore change together. Nothing is kept between calls.
 */
#include "database/values/mssql.h"

#include <charconv>
#include <chrono>

#include "support/utf8.h"

namespace database::mssql {

namespace {

__extension__ typedef unsigned __int128 Uint128;

// Appends v with at least `width` digits, zero-padded.
void Pad(std::string& out, std::uint64_t v, int width) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  const auto len = static_cast<int>(res.ptr - buf);
  // The width is a minimum: a longer number is written whole, never cut.
  if (len < width) out.append(static_cast<std::size_t>(width - len), '0');
  out.append(buf, res.ptr);
}

// Decimal digits of v, most significant first.
std::string Digits(Uint128 v) {
  // The largest 128-bit value has 39 digits. They are filled in from the end of the buffer, as
  // division yields the lowest digit first.
  char buf[40];
  char* p = buf + sizeof buf;
  // Testing after the first digit makes zero come out as "0", not as an empty string.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

// Inserts the point `scale` digits from the right, padding with zeros so
// that at least one digit stands before it.
void AppendScaled(std::string& out, bool negative, std::string digits, int scale) {
  if (scale < 0) scale = 0;
  const auto s = static_cast<std::size_t>(scale);
  // Digits "5" at scale 4 become "00005", which the split below turns into "0.0005".
  if (digits.size() <= s) digits.insert(0, s + 1 - digits.size(), '0');
  // A negative zero loses its sign: "0.00", not "-0.00".
  if (negative && digits.find_first_not_of('0') != std::string::npos) out.push_back('-');
  out.append(digits, 0, digits.size() - s);
  if (s > 0) {
    out.push_back('.');
    out.append(digits, digits.size() - s, s);
  }
}

// Days from 1900-01-01, where the day counts here start, to the epoch of sys_days.
constexpr std::int64_t kDays1900To1970 = 25567;
constexpr std::uint64_t kTicksPerDay = 864000000000ULL;  // 100 ns units

// One row per wire type (and, for the nullable types, per declared
// length); the first row that fits is taken.
constexpr WireType kWireTypes[] = {
    {0x30, 0, "TINYINT", Render::Int, DateLayout::None},
    {0x34, 0, "SMALLINT", Render::Int, DateLayout::None},
    {0x38, 0, "INT", Render::Int, DateLayout::None},
    {0x7F, 0, "BIGINT", Render::Int, DateLayout::None},
    {0x26, 1, "TINYINT", Render::Int, DateLayout::None},  // INTN
    {0x26, 2, "SMALLINT", Render::Int, DateLayout::None},
    {0x26, 4, "INT", Render::Int, DateLayout::None},
    {0x26, 8, "BIGINT", Render::Int, DateLayout::None},
    {0x32, 0, "BIT", Render::Bit, DateLayout::None},
    {0x68, 0, "BIT", Render::Bit, DateLayout::None},
    {0x3B, 0, "REAL", Render::Real, DateLayout::None},
    {0x3E, 0, "FLOAT", Render::Float, DateLayout::None},
    {0x6D, 4, "REAL", Render::RealWidened, DateLayout::None},  // FLTN
    {0x6D, 0, "FLOAT", Render::Float, DateLayout::None},
    {0x3C, 0, "MONEY", Render::Money, DateLayout::None},
    {0x7A, 0, "SMALLMONEY", Render::Money, DateLayout::None},
    {0x6E, 4, "SMALLMONEY", Render::Money, DateLayout::None},  // MONEYN
    {0x6E, 0, "MONEY", Render::Money, DateLayout::None},
    {0x3D, 0, "DATETIME", Render::DateTime, DateLayout::DateTime},
    {0x3A, 0, "SMALLDATETIME", Render::DateTime, DateLayout::SmallDateTime},
    {0x6F, 4, "SMALLDATETIME", Render::DateTime, DateLayout::SmallDateTime},  // DATETIMN
    {0x6F, 0, "DATETIME", Render::DateTime, DateLayout::DateTime},
    {0x37, 0, "DECIMAL", Render::Decimal, DateLayout::None},  // legacy DECIMAL
    {0x3F, 0, "DECIMAL", Render::Decimal, DateLayout::None},  // legacy NUMERIC
    {0x6A, 0, "DECIMAL", Render::Decimal, DateLayout::None},
    {0x6C, 0, "DECIMAL", Render::Decimal, DateLayout::None},
    {0x24, 0, "UNIQUEIDENTIFIER", Render::Guid, DateLayout::None},
    {0x28, 0, "DATE", Render::DateTimeAll, DateLayout::Date},
    {0x29, 0, "TIME", Render::DateTimeAll, DateLayout::Time},
    {0x2A, 0, "DATETIME2", Render::DateTimeAll, DateLayout::DateTime2},
    {0x2B, 0, "DATETIMEOFFSET", Render::DateTimeAll, DateLayout::DateTimeOffset},
    {0x27, 0, "VARCHAR", Render::Chars, DateLayout::None},
    {0xA7, 0, "VARCHAR", Render::Chars, DateLayout::None},
    {0x2F, 0, "CHAR", Render::Chars, DateLayout::None},
    {0xAF, 0, "CHAR", Render::Chars, DateLayout::None},
    {0xE7, 0, "NVARCHAR", Render::Chars, DateLayout::None},
    {0xEF, 0, "NCHAR", Render::Chars, DateLayout::None},
    {0x23, 0, "TEXT", Render::Chars, DateLayout::None},
    {0x63, 0, "NTEXT", Render::Chars, DateLayout::None},
    {0xF1, 0, "XML", Render::Chars, DateLayout::None},
    {0x25, 0, "VARBINARY", Render::Binary, DateLayout::None},
    {0xA5, 0, "VARBINARY", Render::Binary, DateLayout::None},
    {0x2D, 0, "BINARY", Render::Binary, DateLayout::None},
    {0xAD, 0, "BINARY", Render::Binary, DateLayout::None},
    {0x22, 0, "IMAGE", Render::Binary, DateLayout::None},
    {0x62, 0, "SQL_VARIANT", Render::Variant, DateLayout::None},
};

// Has static storage like the table, so the reference WireTypeOf returns stays valid.
constexpr WireType kUnknownWireType{0, 0, "", Render::Binary, DateLayout::None};

}  // namespace

const WireType& WireTypeOf(int code, int length) {
  for (const WireType& t : kWireTypes) {
    // A row of length 0 fits any length, so it must stand after the rows of the same code that
    // name one: 0x6D with length 4 is REAL, with any other length FLOAT. Code 0x26 has no such
    // row, so a length of 3 there is unknown.
    if (t.code == code && (t.length == 0 || t.length == length)) return t;
  }
  return kUnknownWireType;
}

// The magnitude comes most significant byte first and may have at most 16 bytes, as more would
// shift the top ones out. Bytes 0x30 0x39 make 12345, at scale 2 "123.45"; an empty magnitude
// counts as zero.
void AppendDecimal(std::string& out, bool negative, std::span<const unsigned char> magnitude, int scale) {
  Uint128 v = 0;
  for (const unsigned char b : magnitude) v = v << 8 | b;
  AppendScaled(out, negative, Digits(v), scale);
}

void AppendMoney(std::string& out, std::int64_t tenThousandths) {
  const bool negative = tenThousandths < 0;
  // Unsigned negation keeps the most negative value exact.
  const std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(tenThousandths)
                                     : static_cast<std::uint64_t>(tenThousandths);
  // All four decimals are kept: -12345 gives "-1.2345".
  AppendScaled(out, negative, Digits(mag), 4);
}

// Ticks are 1/300 second: 1, 2 and 3 ticks give 3, 7 and 10 ms. Widening before the multiplication
// keeps large counts from wrapping.
std::uint64_t DateTimeTicksTo100ns(std::uint32_t ticks) {
  // ticks * 10/3 ms, rounded half up to a whole millisecond.
  const std::uint64_t ms = (static_cast<std::uint64_t>(ticks) * 10 + 1) / 3;
  return ms * 10000;
}

// Days count from 1900-01-01 and time is in 100 ns units. The offset is only written at the end,
// not added to the time.
void AppendDateTimeText(std::string& out, std::int64_t days, std::uint64_t time, int offsetMinutes) {
  // A time of a whole day or more carries into the date, so the hour stays below 24.
  days += static_cast<std::int64_t>(time / kTicksPerDay);
  time %= kTicksPerDay;
  const std::chrono::year_month_day date{
      std::chrono::sys_days{std::chrono::days{days - kDays1900To1970}}};
  const int y = static_cast<int>(date.year());
  // A year before 0 is written as 0000; a sign would move every later position.
  Pad(out, static_cast<std::uint64_t>(y < 0 ? 0 : y), 4);
  out.push_back('-');
  Pad(out, static_cast<unsigned>(date.month()), 2);
  out.push_back('-');
  Pad(out, static_cast<unsigned>(date.day()), 2);
  out.push_back(' ');
  const std::uint64_t secs = time / 10000000;
  Pad(out, secs / 3600, 2);
  out.push_back(':');
  Pad(out, secs / 60 % 60, 2);
  out.push_back(':');
  Pad(out, secs % 60, 2);
  out.push_back('.');
  Pad(out, time % 10000000, 7);
  out.push_back(' ');
  out.push_back(offsetMinutes < 0 ? '-' : '+');
  const auto off = static_cast<unsigned>(offsetMinutes < 0 ? -offsetMinutes : offsetMinutes);
  Pad(out, off / 60, 2);
  out.push_back(':');
  Pad(out, off % 60, 2);
}

// Returns a view into the given text, empty when the length is wrong or the layout has no date or
// time. DATETIME keeps three fraction digits, DATETIME2 all seven.
std::string_view CutDateTime(std::string_view text, DateLayout layout) {
  if (text.size() != DateTimeTextSize) return {};
  switch (layout) {
    case DateLayout::None: return {};
    case DateLayout::Date: return text.substr(0, 10);
    case DateLayout::Time: return text.substr(11, 16);
    case DateLayout::DateTime: return text.substr(0, 23);
    case DateLayout::DateTime2: return text.substr(0, 27);
    case DateLayout::SmallDateTime: return text.substr(0, 19);
    case DateLayout::DateTimeOffset: return text;
  }
  return {};
}

// Builds the full text at the end of the output and trims it there, leaving what stood before
// untouched.
void AppendDateTime(std::string& out, std::int64_t days, std::uint64_t time, int offsetMinutes, DateLayout layout) {
  const std::size_t at = out.size();
  AppendDateTimeText(out, days, time, offsetMinutes);
  const std::string_view cut = CutDateTime(std::string_view(out).substr(at), layout);
  // Must be computed before the erase, which moves the characters under the view. For a time it
  // lies 11 past the start; an empty cut puts it at the end, so everything just appended is
  // removed.
  const std::size_t from = cut.empty() ? out.size() : static_cast<std::size_t>(cut.data() - out.data());
  out.erase(at, from - at);
  out.resize(at + cut.size());
}

// "2024-02-29 13:05:00.1200000 +00:00" becomes "2024-02-29T13:05:00.12Z". A text of another length
// appends nothing.
void AppendRfc3339(std::string& out, std::string_view t) {
  if (t.size() != DateTimeTextSize) return;
  out.append(t.substr(0, 10));
  out.push_back('T');
  out.append(t.substr(11, 8));
  std::string_view fraction = t.substr(20, 7);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  // A fraction of zeros only goes together with its point.
  if (!fraction.empty()) {
    out.push_back('.');
    out.append(fraction);
  }
  const std::string_view offset = t.substr(28, 6);
  if (offset == "+00:00") {
    out.push_back('Z');
  } else {
    out.append(offset);
  }
}

// Bytes 00 11 22 33 44 55 66 77 begin the text "33221100-5544-7766-". A value that is not 16 bytes
// long is written as plain hexadecimal.
void AppendGuid(std::string& out, std::string_view b) {
  if (b.size() != 16) {
    support::AppendHex(out, b);
    return;
  }
  // The first three fields travel little-endian.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    // Unsigned, so that a byte of 0x80 or more cannot give a negative index into the digits.
    const auto c = static_cast<unsigned char>(b[static_cast<std::size_t>(kOrder[i])]);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
}

}  // namespace database::mssql

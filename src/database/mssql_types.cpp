/*
 * Turns raw SQL Server values into text and wire type codes into type names. Decimals and money
 * become a digit string into which one shared helper sets the point. Dates and times are first
 * written as one fixed-width text, from which later steps cut the form for a column type or build
 * RFC 3339 by position, so a change to that layout affects them all. Nothing is kept between
 * calls, and the Append functions add to the given string without clearing it.
 */
#include "database/mssql_types.h"

#include <charconv>

#include "support/utf8.h"

namespace database::mssql {

namespace {

__extension__ typedef unsigned __int128 Uint128;

// Appends v with at least `width` digits, zero-padded.
void Pad(std::string& out, std::uint64_t v, int width) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room. A number
  // wider than the width is written in full, not cut.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  const auto len = static_cast<int>(res.ptr - buf);
  if (len < width) out.append(static_cast<std::size_t>(width - len), '0');
  out.append(buf, res.ptr);
}

// Decimal digits of v, most significant first.
std::string Digits(Uint128 v) {
  // The largest 128-bit value has 39 digits.
  char buf[40];
  char* p = buf + sizeof buf;
  // Runs at least once, so zero gives "0" and not an empty string.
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
  // Digits "5" with scale 2 become "005" and print as 0.05.
  if (digits.size() <= s) digits.insert(0, s + 1 - digits.size(), '0');
  // A zero never gets a minus sign, even when the input is flagged negative.
  if (negative && digits.find_first_not_of('0') != std::string::npos) out.push_back('-');
  out.append(digits, 0, digits.size() - s);
  if (s > 0) {
    out.push_back('.');
    out.append(digits, digits.size() - s, s);
  }
}

// Proleptic Gregorian civil date from days since 1970-01-01.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01, so that years start in March and a leap day falls at their end. For
  // 1970-01-01, z = 719468 gives era 4, day 135080 of the era, year 1969 and day 306 of that year;
  // mp = 10 becomes January, and the last line raises the year to 1970.
  z += 719468;
  // Rounds down for negative z too, where plain division would round towards zero and make the day
  // of the era negative.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// 70 years of 365 days plus 17 leap days.
constexpr std::int64_t kDays1900To1970 = 25567;
constexpr std::uint64_t kTicksPerDay = 864000000000ULL;  // 100 ns units

}  // namespace

// The length matters only for the nullable types that share one code across sizes. The views refer
// to string literals and stay valid.
std::string_view TypeName(int wireType, int wireLength) {
  switch (wireType) {
    case 0x30: return "TINYINT";
    case 0x34: return "SMALLINT";
    case 0x38: return "INT";
    case 0x7F: return "BIGINT";
    case 0x26:  // INTN
      switch (wireLength) {
        case 1: return "TINYINT";
        case 2: return "SMALLINT";
        case 4: return "INT";
        case 8: return "BIGINT";
        default: return "";
      }
    case 0x32:
    case 0x68: return "BIT";
    case 0x3B: return "REAL";
    case 0x3E: return "FLOAT";
    case 0x6D: return wireLength == 4 ? "REAL" : "FLOAT";
    case 0x3C: return "MONEY";
    case 0x7A: return "SMALLMONEY";
    case 0x6E: return wireLength == 4 ? "SMALLMONEY" : "MONEY";
    case 0x3D: return "DATETIME";
    case 0x3A: return "SMALLDATETIME";
    case 0x6F: return wireLength == 4 ? "SMALLDATETIME" : "DATETIME";
    case 0x37:  // legacy DECIMAL
    case 0x3F:  // legacy NUMERIC
    case 0x6A:
    case 0x6C: return "DECIMAL";
    case 0x24: return "UNIQUEIDENTIFIER";
    case 0x28: return "DATE";
    case 0x29: return "TIME";
    case 0x2A: return "DATETIME2";
    case 0x2B: return "DATETIMEOFFSET";
    case 0x27:
    case 0xA7: return "VARCHAR";
    case 0x2F:
    case 0xAF: return "CHAR";
    case 0xE7: return "NVARCHAR";
    case 0xEF: return "NCHAR";
    case 0x25:
    case 0xA5: return "VARBINARY";
    case 0x2D:
    case 0xAD: return "BINARY";
    case 0x23: return "TEXT";
    case 0x63: return "NTEXT";
    case 0x22: return "IMAGE";
    case 0xF1: return "XML";
    case 0x62: return "SQL_VARIANT";
    default: return "";
  }
}

void AppendDecimal(std::string& out, bool negative, std::span<const unsigned char> magnitude, int scale) {
  Uint128 v = 0;
  // Most significant byte first: 0x01 0xF4 makes 500, which prints as 5.00 with scale 2. Beyond 16
  // bytes the leading ones would be shifted out.
  for (const unsigned char b : magnitude) v = v << 8 | b;
  AppendScaled(out, negative, Digits(v), scale);
}

void AppendMoney(std::string& out, std::int64_t tenThousandths) {
  const bool negative = tenThousandths < 0;
  // Unsigned negation keeps the most negative value exact.
  const std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(tenThousandths)
                                     : static_cast<std::uint64_t>(tenThousandths);
  // 123400 prints as 12.3400, and -1 as -0.0001.
  AppendScaled(out, negative, Digits(mag), 4);
}

std::uint64_t DateTimeTicksTo100ns(std::uint32_t ticks) {
  // ticks * 10/3 ms, rounded half up to a whole millisecond.
  const std::uint64_t ms = (static_cast<std::uint64_t>(ticks) * 10 + 1) / 3;
  // 299 ticks give 2991 / 3 = 997 ms, thus 9970000 units. The product above is formed in 64 bits,
  // as ten times a large tick count exceeds 32.
  return ms * 10000;
}

void AppendDateTimeText(std::string& out, std::int64_t days, std::uint64_t time, int offsetMinutes) {
  // A time of a day or more carries into the date, so a caller may add an offset without handling
  // midnight. The time is unsigned and must not be below zero.
  days += static_cast<std::int64_t>(time / kTicksPerDay);
  time %= kTicksPerDay;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days - kDays1900To1970, y, m, d);
  // Years before 0 are written as 0000 to keep the width. A year above 9999 makes the text longer
  // than DateTimeTextSize, and the functions below then reject it.
  Pad(out, static_cast<std::uint64_t>(y < 0 ? 0 : y), 4);
  out.push_back('-');
  Pad(out, m, 2);
  out.push_back('-');
  Pad(out, d, 2);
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
  // Only printed, not added to the time: -330 gives -05:30.
  const auto off = static_cast<unsigned>(offsetMinutes < 0 ? -offsetMinutes : offsetMinutes);
  Pad(out, off / 60, 2);
  out.push_back(':');
  Pad(out, off % 60, 2);
}

std::string_view CutDateTime(std::string_view text, std::string_view typeName) {
  // The length is the only check made. The result is a view into text and lives no longer than it
  // does.
  if (text.size() != DateTimeTextSize) return {};
  if (typeName == "DATE") return text.substr(0, 10);
  if (typeName == "TIME") return text.substr(11, 16);
  // Cuts after three decimals, which loses nothing once the ticks have been rounded to whole
  // milliseconds.
  if (typeName == "DATETIME") return text.substr(0, 23);
  if (typeName == "DATETIME2") return text.substr(0, 27);
  if (typeName == "SMALLDATETIME") return text.substr(0, 19);
  if (typeName == "DATETIMEOFFSET") return text;
  return {};
}

void AppendRfc3339(std::string& out, std::string_view t) {
  if (t.size() != DateTimeTextSize) return;
  out.append(t.substr(0, 10));
  out.push_back('T');
  out.append(t.substr(11, 8));
  std::string_view fraction = t.substr(20, 7);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  // The point is written only with digits after it: .1230000 becomes .123, and .0000000
  // disappears.
  if (!fraction.empty()) {
    out.push_back('.');
    out.append(fraction);
  }
  const std::string_view offset = t.substr(28, 6);
  // A zero offset is written with a plus sign by AppendDateTimeText, so this one spelling is
  // enough.
  if (offset == "+00:00") {
    out.push_back('Z');
  } else {
    out.append(offset);
  }
}

void AppendGuid(std::string& out, std::string_view b) {
  if (b.size() != 16) {
    support::AppendHex(out, b);
    return;
  }
  // The first three fields travel little-endian.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) {
    // Counts output bytes, giving groups of 4, 2, 2, 2 and 6 bytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    // Without the unsigned cast, a byte of 0x80 or more could give a negative index into the
    // digits.
    const auto c = static_cast<unsigned char>(b[static_cast<std::size_t>(kOrder[i])]);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
}

}  // namespace database::mssql

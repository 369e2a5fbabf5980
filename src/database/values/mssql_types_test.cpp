// The arithmetic behind SQL Server values, at the edges the server cannot
// easily be made to send.

#include "database/values/mssql_types.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "database/values/values.h"

namespace database::mssql {
namespace {

// The empty string made here for each call keeps the checks apart, and the vector parameter allows
// a magnitude of no bytes at all.
std::string Decimal(bool negative, std::vector<unsigned char> magnitude, int scale) {
  std::string out;
  AppendDecimal(out, negative, magnitude, scale);
  return out;
}

TEST(MssqlDecimal, ScaleDecidesThePoint) {
  // The magnitude 0x32 is 50 and carries no sign itself; the flag alone puts the minus in front of
  // 0.50.
  EXPECT_EQ(Decimal(true, {0x32}, 2), "-0.50");
  EXPECT_EQ(Decimal(false, {0x07}, 0), "7");
  EXPECT_EQ(Decimal(false, {0x05}, 4), "0.0005");
  // With no bytes the value is zero, and the scale still asks for three digits.
  EXPECT_EQ(Decimal(false, {}, 3), "0.000");
  EXPECT_EQ(Decimal(true, {0x00, 0x00}, 2), "0.00") << "no sign on zero";
  // 10^38 - 1, the largest DECIMAL(38).
  EXPECT_EQ(Decimal(false, {0x4b, 0x3b, 0x4c, 0xa8, 0x5a, 0x86, 0xc4, 0x7a, 0x09, 0x8a, 0x22, 0x3f, 0xff, 0xff, 0xff,
                            0xff},
                    38),
            "0.99999999999999999999999999999999999999");
}

TEST(MssqlMoney, FourDigitsAfterThePoint) {
  std::string out;
  // Besides a plain value these are a negative one below 1, where the sign cannot come from the
  // whole part (-5 is -0.0005), zero, and the smallest int64, which cannot be negated within its
  // type.
  for (std::int64_t v : {std::int64_t{123400}, std::int64_t{-5}, std::int64_t{0},
                         std::numeric_limits<std::int64_t>::min()}) {
    AppendMoney(out, v);
    // Values pile up in one string, with a space after each, and are compared together below.
    out.push_back(' ');
  }
  EXPECT_EQ(out, "12.3400 -0.0005 0.0000 -922337203685477.5808 ");
}

TEST(MssqlDateTime, TicksRoundToTheNearestMillisecond) {
  EXPECT_EQ(DateTimeTicksTo100ns(0), 0u);
  EXPECT_EQ(DateTimeTicksTo100ns(1), 30000u);   // 3.33 ms
  EXPECT_EQ(DateTimeTicksTo100ns(2), 70000u);   // 6.67 ms
  // 299 ticks are 996.67 ms, rounded up to 997 ms.
  EXPECT_EQ(DateTimeTicksTo100ns(299), 9970000u);
  // The last tick of a day stays on that day.
  EXPECT_EQ(DateTimeTicksTo100ns(300 * 86400 - 1), 863999970000u);
}

TEST(MssqlDateTime, TextAndTheCutOfEachType) {
  std::string t;
  AppendDateTimeText(t, -53690, 0, 0);  // 1753-01-01
  EXPECT_EQ(t, "1753-01-01 00:00:00.0000000 +00:00");
  t.clear();
  AppendDateTimeText(t, -693595, 0, 0);  // 0001-01-01
  EXPECT_EQ(t.substr(0, 10), "0001-01-01");
  t.clear();
  // 2020-02-29 (a leap day), with the time carried past midnight.
  AppendDateTimeText(t, 43888, 864000000000ULL + 11234567, -330);
  // The day count goes up by one for the 864000000000 units in the time, and 11234567 units remain
  // as 1.1234567 s. The offset is written as given and leaves the clock alone.
  EXPECT_EQ(t, "2020-03-01 00:00:01.1234567 -05:30");
  struct Case {
    const char* type;
    std::string_view want;
  } cases[] = {
      {"DATE", "2020-03-01"},
      {"TIME", "00:00:01.1234567"},
      {"DATETIME", "2020-03-01 00:00:01.123"},
      {"DATETIME2", "2020-03-01 00:00:01.1234567"},
      {"SMALLDATETIME", "2020-03-01 00:00:01"},
      {"DATETIMEOFFSET", "2020-03-01 00:00:01.1234567 -05:30"},
      {"INT", ""},
  };
  // The type name picks the part; INT is no date or time type and gets an empty view.
  for (const auto& c : cases) EXPECT_EQ(CutDateTime(t, c.type), c.want) << c.type;
  // The text must have the full fixed form, so a bare date yields nothing.
  EXPECT_EQ(CutDateTime("2020-03-01", "DATE"), "");
}

TEST(MssqlDateTime, Rfc3339FormOfTheText) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"2020-03-01 00:00:01.1234567 -05:30", "2020-03-01T00:00:01.1234567-05:30"},
      {"2020-03-01 00:00:01.1230000 +00:00", "2020-03-01T00:00:01.123Z"},
      {"1900-01-01 08:30:00.0000000 +00:00", "1900-01-01T08:30:00Z"},
      {"2020-03-01 23:59:59.0000001 +14:00", "2020-03-01T23:59:59.0000001+14:00"},
      {"2020-03-01", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendRfc3339(out, c.text);
    EXPECT_EQ(out, c.want) << c.text;
  }
}

TEST(MssqlGuid, WireOrderToSqlServerText) {
  std::string out;
  // The explicit 16 keeps the leading zero byte, which would otherwise end the string at once.
  const std::string wire("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  AppendGuid(out, wire);
  // The first three groups are reversed from wire order and the last eight bytes are not.
  EXPECT_EQ(out, "33221100-5544-7766-8899-AABBCCDDEEFF");
  out.clear();
  AppendGuid(out, "\x01\x02");
  EXPECT_EQ(out, "0102");
}

TEST(MssqlAppendValue, EachTypeNameFindsItsConverter) {
  const std::vector<std::string> names = {"INT", "NVARCHAR", "VARBINARY", "SQL_VARIANT", "GEOGRAPHY",
                                          "UNIQUEIDENTIFIER", "DATE"};
  // The scans are used by position, so the index given to val counts in names too.
  const auto scans = makeScan(Kind::Mssql, names);
  // Each call converts into a fresh string; nullopt stands for a NULL value.
  auto val = [&](std::size_t i, std::optional<std::string_view> raw) {
    std::string out;
    AppendValue(Kind::Mssql, scans[i], raw, out);
    return out;
  };
  EXPECT_EQ(val(0, "-5"), "-5");
  EXPECT_EQ(val(1, "h\xc3\xa9"), "h\xc3\xa9");
  // The byte 0xff cannot occur in UTF-8, so even a character type falls back to hexadecimal.
  EXPECT_EQ(val(1, "\xff"), "ff");
  EXPECT_EQ(val(2, std::string_view("\x0a\x0b", 2)), "0a0b");
  // The variant's text is shown as hexadecimal: the character 5 is byte 0x35.
  EXPECT_EQ(val(3, "5"), "35");
  EXPECT_EQ(val(4, "\x01"), "01");
  // The length is spelled out because fifteen of the sixteen bytes are zero.
  EXPECT_EQ(val(5, std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1", 16)), "00000000-0000-0000-0000-000000000001");
  // A DATE value arrives as the full date-time text and is cut to its first ten characters.
  EXPECT_EQ(val(6, "2020-03-01 00:00:01.1234567 -05:30"), "2020-03-01");
  // NULL adds nothing for each of the names, whatever their conversion is.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(val(i, std::nullopt), "") << names[i];
}

}  // namespace
}  // namespace database::mssql

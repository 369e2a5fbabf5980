// The arithmetic behind SQL Server values, at the edges the server cannot
// easily be made to send.

#include "database/values/mssql.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>


namespace database::mssql {
namespace {

// Taking a vector lets each check spell the magnitude as a brace list, empty included, and the
// vector converts to the span that AppendDecimal reads. The string starts empty, so the result
// holds only what was appended.
std::string Decimal(bool negative, std::vector<unsigned char> magnitude, int scale) {
  std::string out;
  AppendDecimal(out, negative, magnitude, scale);
  return out;
}

TEST(MssqlDecimal, ScaleDecidesThePoint) {
  // 0x32 is 50, which at scale 2 is 0.50: a zero stands before the point and the sign goes in
  // front of it.
  EXPECT_EQ(Decimal(true, {0x32}, 2), "-0.50");
  EXPECT_EQ(Decimal(false, {0x07}, 0), "7");
  // A single digit at scale 4 needs three zeros between it and the point.
  EXPECT_EQ(Decimal(false, {0x05}, 4), "0.0005");
  // An empty magnitude counts as zero and still shows all three digits.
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
  // The smallest int64 has no positive counterpart in its own type, so its magnitude,
  // 9223372036854775808, is the hard case here: four digits from the right the point falls after
  // 922337203685477.
  for (std::int64_t v : {std::int64_t{123400}, std::int64_t{-5}, std::int64_t{0},
                         std::numeric_limits<std::int64_t>::min()}) {
    // The string is kept across the rounds, so this also checks that AppendMoney adds to what is
    // there; the space parts one value from the next.
    AppendMoney(out, v);
    out.push_back(' ');
  }
  EXPECT_EQ(out, "12.3400 -0.0005 0.0000 -922337203685477.5808 ");
}

TEST(MssqlDateTime, TicksRoundToTheNearestMillisecond) {
  EXPECT_EQ(DateTimeTicksTo100ns(0), 0u);
  EXPECT_EQ(DateTimeTicksTo100ns(1), 30000u);   // 3.33 ms
  EXPECT_EQ(DateTimeTicksTo100ns(2), 70000u);   // 6.67 ms
  // 299 ticks are 996.67 ms, which rounds to 997 ms, or 9970000 units of 100 ns.
  EXPECT_EQ(DateTimeTicksTo100ns(299), 9970000u);
  // The last tick of a day stays on that day.
  EXPECT_EQ(DateTimeTicksTo100ns(300 * 86400 - 1), 863999970000u);
}

TEST(MssqlDateTime, TextAndTheCutOfEachType) {
  std::string t;
  AppendDateTimeText(t, -53690, 0, 0);  // 1753-01-01
  EXPECT_EQ(t, "1753-01-01 00:00:00.0000000 +00:00");
  // AppendDateTimeText appends, so the string has to be emptied before the next value.
  t.clear();
  AppendDateTimeText(t, -693595, 0, 0);  // 0001-01-01
  EXPECT_EQ(t.substr(0, 10), "0001-01-01");
  t.clear();
  // 2020-02-29 (a leap day), with the time carried past midnight.
  AppendDateTimeText(t, 43888, 864000000000ULL + 11234567, -330);
  // 864000000000 units are one whole day, which moves day 43888 on by one; the 11234567 left over
  // are 1.1234567 s. The offset of -330 minutes is only printed as -05:30 and does not move the
  // clock, since the time is wall clock already.
  EXPECT_EQ(t, "2020-03-01 00:00:01.1234567 -05:30");
  struct Case {
    DateLayout layout;
    std::string_view want;
  } cases[] = {
      {DateLayout::Date, "2020-03-01"},
      {DateLayout::Time, "00:00:01.1234567"},
      {DateLayout::DateTime, "2020-03-01 00:00:01.123"},
      {DateLayout::DateTime2, "2020-03-01 00:00:01.1234567"},
      {DateLayout::SmallDateTime, "2020-03-01 00:00:01"},
      {DateLayout::DateTimeOffset, "2020-03-01 00:00:01.1234567 -05:30"},
      {DateLayout::None, ""},
  };
  for (const auto& c : cases) {
    // The result is a view into t, so t must stay unchanged while it is compared. The layout is
    // cast because a scoped enum has no stream output of its own.
    EXPECT_EQ(CutDateTime(t, c.layout), c.want) << static_cast<int>(c.layout);
    // The prefix shows that AppendDateTime keeps what the string already holds, and that
    // DateLayout::None adds nothing to it.
    std::string out = "before ";
    AppendDateTime(out, 43888, 864000000000ULL + 11234567, -330, c.layout);
    EXPECT_EQ(out, "before " + std::string(c.want));
  }
  // Ten bytes are not the fixed 34-byte text, so nothing is cut from them even though they look
  // like a date.
  EXPECT_EQ(CutDateTime("2020-03-01", DateLayout::Date), "");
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
  // The length is given because the first byte is zero: without it the string would end there and
  // be empty.
  const std::string wire("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  AppendGuid(out, wire);
  // The first three groups are stored low byte first and come out reversed, 00 11 22 33 as
  // 33221100; the last eight bytes keep their order.
  EXPECT_EQ(out, "33221100-5544-7766-8899-AABBCCDDEEFF");
  out.clear();
  AppendGuid(out, "\x01\x02");
  EXPECT_EQ(out, "0102");
}

TEST(MssqlWireTypes, EachCodeAndLengthFindsItsNameAndRendering) {
  // A code listed twice, such as 0x6F with lengths 4 and 8, checks that the length picks the row.
  struct Case {
    int code, length;
    std::string_view name;
    Render render;
    DateLayout layout;
  } cases[] = {
      {0x26, 1, "TINYINT", Render::Int, DateLayout::None},  // INTN, by its length
      {0x26, 8, "BIGINT", Render::Int, DateLayout::None},
      {0x6D, 4, "REAL", Render::RealWidened, DateLayout::None},
      {0x6D, 8, "FLOAT", Render::Float, DateLayout::None},
      {0x6F, 4, "SMALLDATETIME", Render::DateTime, DateLayout::SmallDateTime},
      {0x6F, 8, "DATETIME", Render::DateTime, DateLayout::DateTime},
      {0x29, 5, "TIME", Render::DateTimeAll, DateLayout::Time},
      {0xE7, 100, "NVARCHAR", Render::Chars, DateLayout::None},
      {0x24, 16, "UNIQUEIDENTIFIER", Render::Guid, DateLayout::None},
      {0xA5, 10, "VARBINARY", Render::Binary, DateLayout::None},
      {0x62, 8016, "SQL_VARIANT", Render::Variant, DateLayout::None},
      {0xF0, 0, "", Render::Binary, DateLayout::None},  // unknown (a CLR type): its bytes in hexadecimal
  };
  for (const auto& c : cases) {
    // An unknown code must give a row as well, since the result is a reference and cannot be
    // absent.
    const WireType& t = WireTypeOf(c.code, c.length);
    // On failure the code is printed in decimal, so 0x26 shows as 38.
    EXPECT_EQ(t.name, c.name) << c.code;
    EXPECT_EQ(t.render, c.render) << c.code;
    EXPECT_EQ(t.layout, c.layout) << c.code;
  }
}

}  // namespace
}  // namespace database::mssql

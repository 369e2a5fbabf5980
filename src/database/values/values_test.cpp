#include "database/values/values.h"

#include <string>

#include <gtest/gtest.h>


namespace database {
namespace {

// AppendValue's text; valueText (which skips the copy when it can) must
// agree on every value the tests try.
std::string Val(Scan s, std::optional<std::string_view> raw, Kind kind = Kind::Postgres) {
  std::string out;
  AppendValue(kind, s, raw, out);
  std::string scratch = "left over";
  EXPECT_EQ(valueText(kind, s, raw, scratch), out) << static_cast<int>(kind);
  return out;
}

TEST(AppendUtf8OrHex, KeepsUtf8AndHexesTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain ascii text", "plain ascii text"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xff", "ff"},
      {"abc\x80", "61626380"},
      {"\xc0\xaf", "c0af"},              // overlong
      {"\xed\xa0\x80", "eda080"},        // surrogate
      {"\xf4\x90\x80\x80", "f4908080"},  // above U+10FFFF
      {"\xe2\x82", "e282"},              // cut short
  };
  for (const auto& c : cases) {
    std::string out;
    AppendUtf8OrHex(c.in, out);
    EXPECT_EQ(out, c.want) << c.want;
    EXPECT_EQ(Val(Scan::Text, c.in, Kind::Postgres), c.want);
    EXPECT_EQ(Val(Scan::Text, c.in, Kind::Mysql), c.want);
  }
}

TEST(AppendValue, NullIsEmptyForEveryTarget) {
  for (Scan s : {Scan::Text, Scan::PgBool, Scan::PgFloat, Scan::PgBytea, Scan::PgDate, Scan::PgTimestamptz}) {
    EXPECT_EQ(Val(s, std::nullopt), "");
  }
}

TEST(AppendValue, PostgresTextBecomesNativeForm) {
  struct Case {
    Scan scan;
    std::string in, want;
  } cases[] = {
      {Scan::PgBool, "t", "true"},
      {Scan::PgBool, "f", "false"},
      {Scan::PgFloat, "1234567", "1.234567e+06"},
      {Scan::PgFloat, "1e-05", "1e-05"},
      {Scan::PgFloat, "100000", "100000"},
      {Scan::PgFloat, "1.1", "1.1"},
      {Scan::PgFloat, "-0", "-0"},
      {Scan::PgFloat, "NaN", "NaN"},
      {Scan::PgFloat, "Infinity", "+Inf"},
      {Scan::PgFloat, "-Infinity", "-Inf"},
      {Scan::PgBytea, "\\x68656c6c6f", "hello"},
      {Scan::PgBytea, "\\xff00", "ff00"},
      {Scan::PgBytea, "\\x", ""},
      {Scan::PgBytea, "a\\\\b\\303\\251", "a\\b\xc3\xa9"},  // escape format
      {Scan::PgDate, "2020-01-02", "2020-01-02T00:00:00Z"},
      {Scan::PgDate, "0044-03-15 BC", "-0043-03-15T00:00:00Z"},
      {Scan::PgDate, "12345-06-07", "12345-06-07T00:00:00Z"},
      {Scan::PgDate, "infinity", "infinity"},
      {Scan::PgTimestamp, "2020-01-02 03:04:05", "2020-01-02T03:04:05Z"},
      {Scan::PgTimestamp, "2020-01-02 03:04:05.120", "2020-01-02T03:04:05.12Z"},
      {Scan::PgTimestamp, "2020-01-02 03:04:05.000", "2020-01-02T03:04:05Z"},
      {Scan::PgTimestamptz, "2020-01-02 03:04:05+00", "2020-01-02T03:04:05Z"},
      {Scan::PgTimestamptz, "2020-01-02 03:04:05.5+05:30", "2020-01-02T03:04:05.5+05:30"},
      {Scan::PgTimestamptz, "1890-01-02 03:04:05-00:17:30", "1890-01-02T03:04:05-00:17"},
      {Scan::PgTimestamptz, "-infinity", "-infinity"},
      {Scan::PgTime, "15:04:05", "0000-01-01T15:04:05Z"},
      {Scan::PgTime, "15:04:05.123456", "0000-01-01T15:04:05.123456Z"},
      {Scan::PgTime, "24:00:00", "0000-01-02T00:00:00Z"},
      {Scan::PgTimetz, "15:04:05-07", "0000-01-01T15:04:05-07:00"},
      {Scan::PgTimetz, "15:04:05+00", "0000-01-01T15:04:05Z"},
      // Text the native form cannot take stays as sent.
      {Scan::PgBool, "maybe", "maybe"},
      {Scan::PgFloat, "12abc", "12abc"},
      {Scan::PgBytea, "\\xZZ", "\\xZZ"},
      {Scan::PgTimestamp, "2020-13-02 03:04:05", "2020-13-02 03:04:05"},
      {Scan::Text, "{1,2}", "{1,2}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Val(c.scan, c.in), c.want) << c.in;
}

TEST(MakeScan, OnlyPostgresRewritesNativeTypes) {
  const std::vector<std::string> names = {"BOOL", "INT4", "FLOAT4", "BYTEA", "TIMESTAMPTZ", "TIMETZ", ""};
  EXPECT_EQ(makeScan(Kind::Postgres, names),
            (std::vector<Scan>{Scan::PgBool, Scan::Text, Scan::PgFloat, Scan::PgBytea, Scan::PgTimestamptz,
                               Scan::PgTimetz, Scan::Text}));
  EXPECT_EQ(makeScan(Kind::Mysql, names), std::vector<Scan>(names.size(), Scan::Text));
}

TEST(TypeNames, PostgresBuiltinsByOid) {
  EXPECT_EQ(PostgresTypeName(16), "BOOL");
  EXPECT_EQ(PostgresTypeName(1042), "BPCHAR");
  EXPECT_EQ(PostgresTypeName(1007), "_INT4");
  EXPECT_EQ(PostgresTypeName(3802), "JSONB");
  EXPECT_EQ(PostgresTypeName(2950), "UUID");
  EXPECT_EQ(PostgresTypeName(0), "");
  EXPECT_EQ(PostgresTypeName(16385), "");  // user-defined
}

}  // namespace
}  // namespace database

/*
 * Checks the text values are sent as, and the type lookups that decide it. Tables of raw input and
 * expected text run through one helper, which builds each value by both AppendValue and ValueText
 * and compares them. The remaining tests pin which column types get a rewriting form, and the
 * catalog names found by OID.
 */
#include "database/values/values.h"

#include "database/values/postgres.h"

#include <string>

#include <gtest/gtest.h>


namespace database {
namespace {

// AppendValue's text; ValueText (which skips the copy when it can) must
// agree on every value the tests try.
std::string Val(ValueForm form, std::optional<std::string_view> raw) {
  std::string out;
  AppendValue(form, raw, out);
  // Starts dirty: if ValueText did not clear its scratch, the old words would stand before the
  // value and the comparison would fail.
  std::string scratch = "left over";
  // The view may point into raw or into scratch, both still alive here, and the comparison is by
  // content, so either source passes.
  EXPECT_EQ(ValueText(form, raw, scratch), out);
  return out;
}

// One bad byte turns the whole value into hexadecimal, not just that byte: "abc" followed by 0x80
// gives 61626380. The string with a NUL inside is built with its length of 3, because a plain
// literal would end at the NUL.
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
    // The same inputs under kText take both ways through ValueText: valid ones come back as the
    // raw view, the others are built in scratch.
    EXPECT_EQ(Val(ValueForm::kText, c.in), c.want);
  }
}

TEST(AppendValue, NullIsEmptyForEveryTarget) {
  for (ValueForm s : {ValueForm::kText, ValueForm::kPgBool, ValueForm::kPgFloat, ValueForm::kPgBytea,
                      ValueForm::kPgDate, ValueForm::kPgTimestamptz}) {
    // NULL must also empty the scratch that Val fills beforehand, and it must do so before the
    // form matters.
    EXPECT_EQ(Val(s, std::nullopt), "");
  }
}

// Some rows need a word. Years count through zero, so 44 BC becomes -0043. 24:00:00 rolls over to
// the next day, 0000-01-02. Zeros ending a fraction go, and so do the seconds of an offset:
// -00:17:30 becomes -00:17. Bytea is decoded first, so \xff00 yields two bytes that are not UTF-8
// and return as hexadecimal without the prefix.
TEST(AppendValue, PostgresTextBecomesNativeForm) {
  struct Case {
    ValueForm form;
    std::string in, want;
  } cases[] = {
      {ValueForm::kPgBool, "t", "true"},
      {ValueForm::kPgBool, "f", "false"},
      {ValueForm::kPgFloat, "1234567", "1.234567e+06"},
      {ValueForm::kPgFloat, "1e-05", "1e-05"},
      {ValueForm::kPgFloat, "100000", "100000"},
      {ValueForm::kPgFloat, "1.1", "1.1"},
      {ValueForm::kPgFloat, "-0", "-0"},
      {ValueForm::kPgFloat, "NaN", "NaN"},
      {ValueForm::kPgFloat, "Infinity", "+Inf"},
      {ValueForm::kPgFloat, "-Infinity", "-Inf"},
      {ValueForm::kPgBytea, "\\x68656c6c6f", "hello"},
      {ValueForm::kPgBytea, "\\xff00", "ff00"},
      {ValueForm::kPgBytea, "\\x", ""},
      {ValueForm::kPgBytea, "a\\\\b\\303\\251", "a\\b\xc3\xa9"},  // escape format
      {ValueForm::kPgDate, "2020-01-02", "2020-01-02T00:00:00Z"},
      {ValueForm::kPgDate, "0044-03-15 BC", "-0043-03-15T00:00:00Z"},
      {ValueForm::kPgDate, "12345-06-07", "12345-06-07T00:00:00Z"},
      {ValueForm::kPgDate, "infinity", "infinity"},
      {ValueForm::kPgTimestamp, "2020-01-02 03:04:05", "2020-01-02T03:04:05Z"},
      {ValueForm::kPgTimestamp, "2020-01-02 03:04:05.120", "2020-01-02T03:04:05.12Z"},
      {ValueForm::kPgTimestamp, "2020-01-02 03:04:05.000", "2020-01-02T03:04:05Z"},
      {ValueForm::kPgTimestamptz, "2020-01-02 03:04:05+00", "2020-01-02T03:04:05Z"},
      {ValueForm::kPgTimestamptz, "2020-01-02 03:04:05.5+05:30", "2020-01-02T03:04:05.5+05:30"},
      {ValueForm::kPgTimestamptz, "1890-01-02 03:04:05-00:17:30", "1890-01-02T03:04:05-00:17"},
      {ValueForm::kPgTimestamptz, "-infinity", "-infinity"},
      {ValueForm::kPgTime, "15:04:05", "0000-01-01T15:04:05Z"},
      {ValueForm::kPgTime, "15:04:05.123456", "0000-01-01T15:04:05.123456Z"},
      {ValueForm::kPgTime, "24:00:00", "0000-01-02T00:00:00Z"},
      {ValueForm::kPgTimetz, "15:04:05-07", "0000-01-01T15:04:05-07:00"},
      {ValueForm::kPgTimetz, "15:04:05+00", "0000-01-01T15:04:05Z"},
      // Text the native form cannot take stays as sent.
      {ValueForm::kPgBool, "maybe", "maybe"},
      {ValueForm::kPgFloat, "12abc", "12abc"},
      {ValueForm::kPgBytea, "\\xZZ", "\\xZZ"},
      {ValueForm::kPgTimestamp, "2020-13-02 03:04:05", "2020-13-02 03:04:05"},
      {ValueForm::kText, "{1,2}", "{1,2}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Val(c.form, c.in), c.want) << c.in;
}

TEST(FormsOf, OnlyPostgresRewritesNativeTypesChosenByTheirOid) {
  // BOOL, INT4, FLOAT4, BYTEA, TIMESTAMPTZ, TIMETZ, a user-defined type.
  std::vector<Column> columns;
  // The columns differ in their type id alone, so nothing else can explain a difference in form.
  for (std::uint32_t oid : {16u, 23u, 700u, 17u, 1184u, 1266u, 16385u}) columns.push_back(Column{"c", "", oid});
  EXPECT_EQ(FormsOf(Kind::Postgres, columns),
            (std::vector<ValueForm>{ValueForm::kPgBool, ValueForm::kText, ValueForm::kPgFloat, ValueForm::kPgBytea,
                                    ValueForm::kPgTimestamptz, ValueForm::kPgTimetz, ValueForm::kText}));
  // The same numbers mean other types elsewhere: every value keeps its text.
  for (Kind kind : {Kind::Mysql, Kind::Mssql}) {
    // The result still holds one entry per column, so it can be indexed by column for every kind.
    EXPECT_EQ(FormsOf(kind, columns), std::vector<ValueForm>(columns.size(), ValueForm::kText));
  }
}

TEST(TypeNames, PostgresBuiltinsByOid) {
  EXPECT_EQ(PostgresTypeName(16), "BOOL");
  EXPECT_EQ(PostgresTypeName(1042), "BPCHAR");
  // Array types carry the element type's name behind an underscore.
  EXPECT_EQ(PostgresTypeName(1007), "_INT4");
  EXPECT_EQ(PostgresTypeName(3802), "JSONB");
  EXPECT_EQ(PostgresTypeName(2950), "UUID");
  // Zero is no type's OID; an unknown number gives an empty name, not an error.
  EXPECT_EQ(PostgresTypeName(0), "");
  EXPECT_EQ(PostgresTypeName(16385), "");  // user-defined
}

}  // namespace
}  // namespace database

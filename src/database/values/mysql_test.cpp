/*
 * Ties the protocol numbers written out in the header to the client library's own at compile time,
 * then runs TypeName over a table of columns. Because the numbers are asserted equal, the table
 * can use the library's names for its input.
 */
#include "database/values/mysql.h"

#include <mysql.h>

#include <gtest/gtest.h>

namespace database::mysql {
namespace {

// The protocol's numbers, as the client library has them.
static_assert(kDecimal == MYSQL_TYPE_DECIMAL && kTiny == MYSQL_TYPE_TINY && kShort == MYSQL_TYPE_SHORT &&
              kLong == MYSQL_TYPE_LONG && kFloat == MYSQL_TYPE_FLOAT && kDouble == MYSQL_TYPE_DOUBLE &&
              kNull == MYSQL_TYPE_NULL && kTimestamp == MYSQL_TYPE_TIMESTAMP && kLongLong == MYSQL_TYPE_LONGLONG &&
              kInt24 == MYSQL_TYPE_INT24 && kDate == MYSQL_TYPE_DATE && kTime == MYSQL_TYPE_TIME &&
              kDateTime == MYSQL_TYPE_DATETIME && kYear == MYSQL_TYPE_YEAR && kNewDate == MYSQL_TYPE_NEWDATE &&
              kVarchar == MYSQL_TYPE_VARCHAR && kBit == MYSQL_TYPE_BIT && kJson == MYSQL_TYPE_JSON &&
              kNewDecimal == MYSQL_TYPE_NEWDECIMAL && kEnum == MYSQL_TYPE_ENUM && kSet == MYSQL_TYPE_SET &&
              kTinyBlob == MYSQL_TYPE_TINY_BLOB && kMediumBlob == MYSQL_TYPE_MEDIUM_BLOB &&
              kLongBlob == MYSQL_TYPE_LONG_BLOB && kBlob == MYSQL_TYPE_BLOB && kVarString == MYSQL_TYPE_VAR_STRING &&
              kString == MYSQL_TYPE_STRING && kGeometry == MYSQL_TYPE_GEOMETRY && kEnumFlag == ENUM_FLAG &&
              kSetFlag == SET_FLAG);

TEST(TypeNames, MysqlByFieldTypeFlagsAndCharset) {
  // TypeName compares the character set with 63 alone, so 45 stands in for any text character set.
  constexpr unsigned kBin = 63, kUtf8 = 45;
  // Rows that share a field type differ in one other input, so that each shows what the character
  // set or a flag changes. The DECIMAL, MEDIUMINT and NULL rows carry the binary character set,
  // which must not affect their names.
  struct Case {
    int type;
    unsigned flags, charset;
    const char* want;
  } cases[] = {
      {MYSQL_TYPE_BLOB, 0, kBin, "BLOB"},
      {MYSQL_TYPE_BLOB, 0, kUtf8, "TEXT"},
      {MYSQL_TYPE_TINY_BLOB, 0, kUtf8, "TINYTEXT"},
      {MYSQL_TYPE_LONG_BLOB, 0, kBin, "LONGBLOB"},
      {MYSQL_TYPE_VAR_STRING, 0, kBin, "VARBINARY"},
      {MYSQL_TYPE_VAR_STRING, 0, kUtf8, "VARCHAR"},
      {MYSQL_TYPE_STRING, 0, kBin, "BINARY"},
      {MYSQL_TYPE_STRING, 0, kUtf8, "CHAR"},
      {MYSQL_TYPE_STRING, ENUM_FLAG, kUtf8, "ENUM"},
      {MYSQL_TYPE_STRING, SET_FLAG, kUtf8, "SET"},
      {MYSQL_TYPE_NEWDECIMAL, 0, kBin, "DECIMAL"},
      {MYSQL_TYPE_INT24, 0, kBin, "MEDIUMINT"},
      {MYSQL_TYPE_NULL, 0, kBin, "NULL"},
  };
  // TypeName returns a string_view, so the comparison with the plain C string is by characters and
  // not by address.
  for (const auto& c : cases) EXPECT_EQ(TypeName(c.type, c.flags, c.charset), c.want) << c.want;
}

}  // namespace
}  // namespace database::mysql

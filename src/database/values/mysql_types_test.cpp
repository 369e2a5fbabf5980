/*
 * Runs MysqlTypeName over a table of field types, flags and character sets and compares the names.
 */
#include "database/values/mysql_types.h"

#include <mysql.h>

#include <gtest/gtest.h>

namespace database {
namespace {

TEST(TypeNames, MysqlByFieldTypeFlagsAndCharset) {
  // 63 is the binary character set; 45 serves as an example of a text one, since the function
  // tests only for 63.
  constexpr unsigned kBin = 63, kUtf8 = 45;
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
  // The string_view result makes this a comparison of characters, not of pointers.
  for (const auto& c : cases) EXPECT_EQ(MysqlTypeName(c.type, c.flags, c.charset), c.want) << c.want;
}

}  // namespace
}  // namespace database

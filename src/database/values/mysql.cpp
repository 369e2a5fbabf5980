/*
 * Names a MySQL column's type by one switch over the protocol's field type, with the flags and
 * character set deciding where one field type serves several SQL types. It keeps no state, and the
 * names are string literals, so the returned views stay valid for the whole run.
 */
#include "database/values/mysql.h"

namespace database::mysql {

std::string_view TypeName(int fieldType, unsigned flags, unsigned charset) {
  // The protocol uses the same field types for text and bytes; only the character set tells BLOB
  // from TEXT or BINARY from CHAR.
  const bool binary = charset == kBinaryCharset;
  switch (fieldType) {
    case kDecimal:
    case kNewDecimal: return "DECIMAL";
    case kTiny: return "TINYINT";
    case kShort: return "SMALLINT";
    case kLong: return "INT";
    case kInt24: return "MEDIUMINT";
    case kLongLong: return "BIGINT";
    case kFloat: return "FLOAT";
    case kDouble: return "DOUBLE";
    case kNull: return "NULL";
    case kTimestamp: return "TIMESTAMP";
    case kDate:
    case kNewDate: return "DATE";
    case kTime: return "TIME";
    case kDateTime: return "DATETIME";
    case kYear: return "YEAR";
    case kBit: return "BIT";
    case kJson: return "JSON";
    case kGeometry: return "GEOMETRY";
    case kEnum: return "ENUM";
    case kSet: return "SET";
    case kTinyBlob: return binary ? "TINYBLOB" : "TINYTEXT";
    case kMediumBlob: return binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case kLongBlob: return binary ? "LONGBLOB" : "LONGTEXT";
    case kBlob: return binary ? "BLOB" : "TEXT";
    case kVarchar:
    case kVarString:
      // The flags come before the character set: an ENUM or SET column can arrive as a string
      // type, and would otherwise be named VARCHAR or CHAR.
      if (flags & kEnumFlag) return "ENUM";
      if (flags & kSetFlag) return "SET";
      return binary ? "VARBINARY" : "VARCHAR";
    case kString:
      if (flags & kEnumFlag) return "ENUM";
      if (flags & kSetFlag) return "SET";
      return binary ? "BINARY" : "CHAR";
    default: return "";
  }
}

}  // namespace database::mysql

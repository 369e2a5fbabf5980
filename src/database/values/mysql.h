#pragma once
// Column type names of the MySQL client protocol, from the column
// definition's field type, flags and character set, as the protocol
// numbers them (the client library's header is not needed for them).

#include <cstdint>
#include <string_view>

namespace database::mysql {

// The protocol's field types.
inline constexpr int kDecimal = 0, kTiny = 1, kShort = 2, kLong = 3, kFloat = 4, kDouble = 5, kNull = 6,
                     kTimestamp = 7, kLongLong = 8, kInt24 = 9, kDate = 10, kTime = 11, kDateTime = 12,
                     kYear = 13, kNewDate = 14, kVarchar = 15, kBit = 16, kJson = 245, kNewDecimal = 246,
                     kEnum = 247, kSet = 248, kTinyBlob = 249, kMediumBlob = 250, kLongBlob = 251, kBlob = 252,
                     kVarString = 253, kString = 254, kGeometry = 255;
// Column flags that turn a string type into ENUM or SET.
inline constexpr unsigned kEnumFlag = 256;
inline constexpr unsigned kSetFlag = 2048;
// The character set of binary strings.
inline constexpr unsigned kBinaryCharset = 63;

// The type name of a column; empty for a field type the protocol does not
// define.
std::string_view TypeName(int fieldType, unsigned flags, unsigned charset);

}  // namespace database::mysql

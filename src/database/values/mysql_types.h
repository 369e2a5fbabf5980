#pragma once
// Column type names of the MySQL client protocol.

#include <string_view>

namespace database {

// MySQL column type name from the protocol's field type, flags and charset.
std::string_view MysqlTypeName(int fieldType, unsigned flags, unsigned charset);

}  // namespace database

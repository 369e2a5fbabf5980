#include "database/mssql/variant.h"

#include <cstdint>
#include <cstring>

#include "database/libraries/client_libraries.h"

namespace database::mssql {
namespace {

// Leading members of FreeTDS 1.3.17's records, as its headers declare them
// (dblib.h, buffering.h, freetds/tds.h); none depends on how the library
// was configured.
namespace freetds {

struct Column {  // struct tds_column, up to column_data
  const void* funcs;
  std::int32_t usertype;
  std::int32_t flags;
  std::int32_t size;
  std::int32_t type;  // TDS_SERVER_TYPE
  std::uint8_t varintSize;
  std::uint8_t precision;
  std::uint8_t scale;
  struct {
    std::int32_t type;
    std::int32_t size;
  } onServer;
  void* charConv;
  void* tableName;  // DSTR: pointers
  void* columnName;
  void* tableColumnName;
  unsigned char* data;
};

struct ResultInfo {  // TDSRESULTINFO, its first member
  Column** columns;
  std::uint16_t numCols;
};

struct BufferRow {  // DBLIB_BUFFER_ROW
  ResultInfo* resinfo;
  unsigned char* rowData;
  std::int32_t row;
  std::int32_t* sizes;
};

struct Process {  // DBPROCESS, up to its row buffer
  void* socket;
  std::int32_t rowType;
  struct {
    int received, head, tail, current, capacity;
    BufferRow* rows;
  } rowBuf;
};

struct Variant {  // TDSVARIANT
  char* data;
  std::int32_t size;
  std::int32_t dataLen;
  std::int32_t type;  // TDS_SERVER_TYPE
  unsigned char collation[5];
};

constexpr std::int32_t kVariant = 98;  // SYBVARIANT

}  // namespace freetds

bool KnownLayout() {
  static const bool known = [] {
    const char* v = libs::syb().dbversion();
    return v && std::strcmp(v, "freetds v1.3.17") == 0;
  }();
  return known;
}

}  // namespace

int VariantBaseType(DBPROCESS* process, int col, const BYTE* data) {
  if (!process || !data || col < 1 || !KnownLayout()) return 0;
  const auto* p = reinterpret_cast<const freetds::Process*>(process);
  // Without buffering (never asked for here) the buffer holds one row,
  // sharing the current result's column records.
  if (p->rowBuf.capacity < 1 || p->rowBuf.capacity > 1 || !p->rowBuf.rows) return 0;
  const freetds::ResultInfo* info = p->rowBuf.rows[0].resinfo;
  if (!info || !info->columns || col > info->numCols) return 0;
  const freetds::Column* column = info->columns[col - 1];
  if (!column || column->type != freetds::kVariant || !column->data) return 0;
  const auto* variant = reinterpret_cast<const freetds::Variant*>(column->data);
  if (reinterpret_cast<const BYTE*>(variant->data) != data) return 0;
  return variant->type;
}

}  // namespace database::mssql

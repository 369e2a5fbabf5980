#include "database/mssql/rows.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "database/libraries/client_libraries.h"
#include "database/mssql/dblib_handlers.h"
#include "database/mssql/variant.h"
#include "database/values/mssql.h"
#include "support/gofloat.h"
#include "support/utf8.h"

namespace database::mssql {
namespace {

template <class T>
T Load(const BYTE* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Digits of each numeric precision, with the sign byte (db-lib's layout).
int NumericBytes(int precision) {
  static constexpr unsigned char kBytes[] = {1,  2,  2,  3,  3,  4,  4,  4,  5,  5,  6,  6,  6,
                                             7,  7,  8,  8,  9,  9,  9,  10, 10, 11, 11, 11, 12,
                                             12, 13, 13, 14, 14, 14, 15, 15, 16, 16, 16, 17, 17};
  if (precision < 1 || precision > 38) return 17;
  return kBytes[precision];
}

// Appends the text of one non-NULL value; a date or time cut to `layout`.
void RenderValue(Render r, DateLayout layout, int scale, const BYTE* p, DBINT len, std::string& out) {
  const auto n = static_cast<std::size_t>(len);
  auto integer = [&](auto v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  };
  switch (r) {
    case Render::Int:
      if (n == 1) return integer(static_cast<unsigned>(p[0]));  // TINYINT is unsigned
      if (n == 2) return integer(Load<std::int16_t>(p));
      if (n == 4) return integer(Load<std::int32_t>(p));
      if (n == 8) return integer(Load<std::int64_t>(p));
      break;
    case Render::Bit:
      if (n >= 1) {
        out.append(p[0] ? "true" : "false");
        return;
      }
      break;
    case Render::Real:
      if (n == 4) return support::AppendFloat32(out, Load<float>(p));
      break;
    case Render::RealWidened:
      if (n == 4) return support::AppendFloat64(out, static_cast<double>(Load<float>(p)));
      break;
    case Render::Float:
      if (n == 8) return support::AppendFloat64(out, Load<double>(p));
      if (n == 4) return support::AppendFloat64(out, static_cast<double>(Load<float>(p)));
      break;
    case Render::Money:
      if (n == 8) {
        const DBMONEY m = Load<DBMONEY>(p);
        return AppendMoney(out, static_cast<std::int64_t>(static_cast<std::uint64_t>(
                                           static_cast<std::uint32_t>(m.mnyhigh)) << 32 | m.mnylow));
      }
      if (n == 4) return AppendMoney(out, Load<DBMONEY4>(p).mny4);
      break;
    case Render::DateTime:
      if (n == 8) {
        const DBDATETIME d = Load<DBDATETIME>(p);
        return AppendDateTime(out, d.dtdays, DateTimeTicksTo100ns(static_cast<std::uint32_t>(d.dttime)), 0, layout);
      }
      if (n == 4) {
        const DBDATETIME4 d = Load<DBDATETIME4>(p);
        return AppendDateTime(out, d.days, static_cast<std::uint64_t>(d.minutes) * 600000000ULL, 0, layout);
      }
      break;
    case Render::DateTimeAll:
      if (n >= sizeof(DBDATETIMEALL)) {
        const DBDATETIMEALL d = Load<DBDATETIMEALL>(p);
        const int offset = d.has_offset ? d.offset : 0;
        // The date and time travel in UTC beside the offset; the wall clock
        // is what SQL Server shows.
        const std::int64_t local = static_cast<std::int64_t>(d.time) + std::int64_t{offset} * 600000000LL;
        const std::int64_t day = 864000000000LL;
        const std::int64_t shift = local >= 0 ? local / day : -((-local + day - 1) / day);
        return AppendDateTime(out, std::int64_t{d.date} + shift, static_cast<std::uint64_t>(local - shift * day), offset,
                              layout);
      }
      break;
    case Render::Decimal:
      if (n >= 2) {
        const DBNUMERIC num = Load<DBNUMERIC>(p);
        const auto bytes = static_cast<std::size_t>(NumericBytes(num.precision));
        return AppendDecimal(out, num.array[0] == 1,
                                    std::span<const unsigned char>(num.array + 1, bytes - 1), scale);
      }
      break;
    case Render::Chars:
      out.append(reinterpret_cast<const char*>(p), n);
      return;
    case Render::Guid:
      return AppendGuid(out, std::string_view(reinterpret_cast<const char*>(p), n));
    case Render::Binary:
      return support::AppendHex(out, std::string_view(reinterpret_cast<const char*>(p), n));
    case Render::Variant:  // handled by its row, which knows the base type
      break;
  }
  // A length this type never has: keep the bytes rather than guess.
  out.append(reinterpret_cast<const char*>(p), n);
}

class MsRows final : public Rows {
 public:
  explicit MsRows(DBPROCESS* p) : p_(p) {
    if (!p_) return;
    const int n = libs::syb().dbnumcols(p_);
    cols_.reserve(static_cast<std::size_t>(n));
    for (int i = 1; i <= n; ++i) {
      DBCOL2 info{};
      info.SizeOfStruct = sizeof info;
      int wireType = 0, wireLength = 0;
      if (libs::syb().dbtablecolinfo(p_, i, reinterpret_cast<DBCOL*>(&info)) == SUCCEED) {
        wireType = info.ServerType;
        wireLength = info.ServerMaxLength;
      }
      // db-lib reports no server type for XML; it is the one type handed
      // over as text without one.
      if (wireType == 0 && libs::syb().dbcoltype(p_, i) == SYBTEXT) wireType = 0xF1;
      const WireType& type = WireTypeOf(wireType, wireLength);
      const char* name = libs::syb().dbcolname(p_, i);
      cols_.push_back(Column{name ? name : "", std::string(type.name), static_cast<std::uint32_t>(wireType)});
      const DBTYPEINFO* ti = libs::syb().dbcoltypeinfo(p_, i);
      types_.push_back(&type);
      scales_.push_back(ti ? ti->scale : 0);
    }
    spans_.resize(cols_.size());
  }
  ~MsRows() override { Finish(); }

  const std::vector<Column>& Columns() const override { return cols_; }

  bool Next() override {
    if (!p_) return false;
    for (;;) {
      const STATUS s = libs::syb().dbnextrow(p_);
      if (s == REG_ROW) break;
      if (s == NO_MORE_ROWS) {
        // A statement that fails after some rows ends them normally and
        // leaves its error in the messages.
        if (!CurrentMessages().server.empty()) err_ = QueryError();
        Finish();
        return false;
      }
      if (s == FAIL) {
        err_ = QueryError();
        Finish();
        return false;
      }
      // Compute rows (COMPUTE BY) are not part of the result set.
    }
    buf_.clear();
    for (std::size_t i = 0; i < cols_.size(); ++i) {
      const int col = static_cast<int>(i) + 1;
      const BYTE* data = libs::syb().dbdata(p_, col);
      const DBINT len = libs::syb().dbdatlen(p_, col);
      Span& sp = spans_[i];
      sp.start = buf_.size();
      sp.null = data == nullptr;
      if (data && types_[i]->render == Render::Variant) {
        AppendVariant(col, data, len);
      } else if (data) {
        RenderValue(types_[i]->render, types_[i]->layout, scales_[i], data, len, buf_);
      }
      sp.size = buf_.size() - sp.start;
    }
    return true;
  }

  std::optional<std::string_view> Value(std::size_t i) const override {
    if (spans_[i].null) return std::nullopt;
    return std::string_view(buf_).substr(spans_[i].start, spans_[i].size);
  }

  support::Error Err() const override { return err_; }

 private:
  struct Span {
    std::size_t start = 0, size = 0;
    bool null = true;
  };

  void Finish() {
    if (p_) Drain(p_);
    p_ = nullptr;
  }

  // A variant is sent as the hexadecimal of its base type's native text: a
  // date or time is its RFC 3339 text there, as the text form of any
  // date-time value; characters, binary and GUIDs are their bytes, as is a
  // base type that cannot be known.
  void AppendVariant(int col, const BYTE* data, DBINT len) {
    const int base = VariantBaseType(p_, col, data);
    const Render r = base ? WireTypeOf(base, len).render : Render::Binary;
    scratch_.clear();
    if (r == Render::DateTime || r == Render::DateTimeAll) {
      std::string text;
      RenderValue(r, DateLayout::DateTimeOffset, 0, data, len, text);
      AppendRfc3339(scratch_, text);
    } else if (r == Render::Chars || r == Render::Guid || r == Render::Binary || r == Render::Variant) {
      scratch_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    } else {
      // A decimal carries its own scale, beside its precision.
      RenderValue(r, DateLayout::None, r == Render::Decimal && len >= 2 ? data[1] : 0, data, len, scratch_);
    }
    support::AppendHex(buf_, scratch_);
  }

  DBPROCESS* p_;
  std::vector<Column> cols_;
  std::vector<const WireType*> types_;
  std::vector<int> scales_;
  std::string buf_;          // the current row's values, back to back
  std::string scratch_;
  std::vector<Span> spans_;  // where each value lies in buf_
  support::Error err_;
};

}  // namespace

void Drain(DBPROCESS* p) {
  RETCODE rc;
  while (!libs::syb().dbdead(p) && (rc = libs::syb().dbresults(p)) != NO_MORE_RESULTS) {
    if (rc == SUCCEED) libs::syb().dbcanquery(p);
  }
}

std::unique_ptr<Rows> NewRows(DBPROCESS* p) { return std::make_unique<MsRows>(p); }

}  // namespace database::mssql

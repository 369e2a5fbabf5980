/*
 * Maps PostgreSQL type OIDs to names and to conversion forms, and rewrites the server's text for a
 * value in that form. PostgresForm picks the form from the OID, and AppendPostgresNative then
 * converts each value with it. Dates and times run through a Reader into a DateTime and out again
 * as RFC 3339 text. A conversion that returns false has left the output string as it was, so the
 * caller can still use the server's text.
 */
#include "database/values/postgres.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

#include "support/gofloat.h"
#include "support/utf8.h"
#include "database/values/values.h"

namespace database {
namespace {

// The name views a string literal, so it can be handed out without a copy.
struct TypeName {
  std::uint32_t oid;
  std::string_view name;
};

// Sorted by OID.
constexpr TypeName kTypes[] = {
    {16, "BOOL"},
    {17, "BYTEA"},
    {18, "CHAR"},
    {19, "NAME"},
    {20, "INT8"},
    {21, "INT2"},
    {22, "INT2VECTOR"},
    {23, "INT4"},
    {24, "REGPROC"},
    {25, "TEXT"},
    {26, "OID"},
    {27, "TID"},
    {28, "XID"},
    {29, "CID"},
    {30, "OIDVECTOR"},
    {32, "PG_DDL_COMMAND"},
    {71, "PG_TYPE"},
    {75, "PG_ATTRIBUTE"},
    {81, "PG_PROC"},
    {83, "PG_CLASS"},
    {114, "JSON"},
    {142, "XML"},
    {143, "_XML"},
    {194, "PG_NODE_TREE"},
    {199, "_JSON"},
    {210, "SMGR"},
    {325, "INDEX_AM_HANDLER"},
    {600, "POINT"},
    {601, "LSEG"},
    {602, "PATH"},
    {603, "BOX"},
    {604, "POLYGON"},
    {628, "LINE"},
    {629, "_LINE"},
    {650, "CIDR"},
    {651, "_CIDR"},
    {700, "FLOAT4"},
    {701, "FLOAT8"},
    {702, "ABSTIME"},
    {703, "RELTIME"},
    {704, "TINTERVAL"},
    {705, "UNKNOWN"},
    {718, "CIRCLE"},
    {719, "_CIRCLE"},
    {790, "MONEY"},
    {791, "_MONEY"},
    {829, "MACADDR"},
    {869, "INET"},
    {1000, "_BOOL"},
    {1001, "_BYTEA"},
    {1002, "_CHAR"},
    {1003, "_NAME"},
    {1005, "_INT2"},
    {1006, "_INT2VECTOR"},
    {1007, "_INT4"},
    {1008, "_REGPROC"},
    {1009, "_TEXT"},
    {1010, "_TID"},
    {1011, "_XID"},
    {1012, "_CID"},
    {1013, "_OIDVECTOR"},
    {1014, "_BPCHAR"},
    {1015, "_VARCHAR"},
    {1016, "_INT8"},
    {1017, "_POINT"},
    {1018, "_LSEG"},
    {1019, "_PATH"},
    {1020, "_BOX"},
    {1021, "_FLOAT4"},
    {1022, "_FLOAT8"},
    {1023, "_ABSTIME"},
    {1024, "_RELTIME"},
    {1025, "_TINTERVAL"},
    {1027, "_POLYGON"},
    {1028, "_OID"},
    {1033, "ACLITEM"},
    {1034, "_ACLITEM"},
    {1040, "_MACADDR"},
    {1041, "_INET"},
    {1042, "BPCHAR"},
    {1043, "VARCHAR"},
    {1082, "DATE"},
    {1083, "TIME"},
    {1114, "TIMESTAMP"},
    {1115, "_TIMESTAMP"},
    {1182, "_DATE"},
    {1183, "_TIME"},
    {1184, "TIMESTAMPTZ"},
    {1185, "_TIMESTAMPTZ"},
    {1186, "INTERVAL"},
    {1187, "_INTERVAL"},
    {1231, "_NUMERIC"},
    {1248, "PG_DATABASE"},
    {1263, "_CSTRING"},
    {1266, "TIMETZ"},
    {1270, "_TIMETZ"},
    {1560, "BIT"},
    {1561, "_BIT"},
    {1562, "VARBIT"},
    {1563, "_VARBIT"},
    {1700, "NUMERIC"},
    {1790, "REFCURSOR"},
    {2201, "_REFCURSOR"},
    {2202, "REGPROCEDURE"},
    {2203, "REGOPER"},
    {2204, "REGOPERATOR"},
    {2205, "REGCLASS"},
    {2206, "REGTYPE"},
    {2207, "_REGPROCEDURE"},
    {2208, "_REGOPER"},
    {2209, "_REGOPERATOR"},
    {2210, "_REGCLASS"},
    {2211, "_REGTYPE"},
    {2249, "RECORD"},
    {2275, "CSTRING"},
    {2276, "ANY"},
    {2277, "ANYARRAY"},
    {2278, "VOID"},
    {2279, "TRIGGER"},
    {2280, "LANGUAGE_HANDLER"},
    {2281, "INTERNAL"},
    {2282, "OPAQUE"},
    {2283, "ANYELEMENT"},
    {2287, "_RECORD"},
    {2776, "ANYNONARRAY"},
    {2842, "PG_AUTHID"},
    {2843, "PG_AUTH_MEMBERS"},
    {2949, "_TXID_SNAPSHOT"},
    {2950, "UUID"},
    {2951, "_UUID"},
    {2970, "TXID_SNAPSHOT"},
    {3115, "FDW_HANDLER"},
    {3220, "PG_LSN"},
    {3221, "_PG_LSN"},
    {3310, "TSM_HANDLER"},
    {3500, "ANYENUM"},
    {3614, "TSVECTOR"},
    {3615, "TSQUERY"},
    {3642, "GTSVECTOR"},
    {3643, "_TSVECTOR"},
    {3644, "_GTSVECTOR"},
    {3645, "_TSQUERY"},
    {3734, "REGCONFIG"},
    {3735, "_REGCONFIG"},
    {3769, "REGDICTIONARY"},
    {3770, "_REGDICTIONARY"},
    {3802, "JSONB"},
    {3807, "_JSONB"},
    {3831, "ANYRANGE"},
    {3838, "EVENT_TRIGGER"},
    {3904, "INT4RANGE"},
    {3905, "_INT4RANGE"},
    {3906, "NUMRANGE"},
    {3907, "_NUMRANGE"},
    {3908, "TSRANGE"},
    {3909, "_TSRANGE"},
    {3910, "TSTZRANGE"},
    {3911, "_TSTZRANGE"},
    {3912, "DATERANGE"},
    {3913, "_DATERANGE"},
    {3926, "INT8RANGE"},
    {3927, "_INT8RANGE"},
    {4066, "PG_SHSECLABEL"},
    {4089, "REGNAMESPACE"},
    {4090, "_REGNAMESPACE"},
    {4096, "REGROLE"},
    {4097, "_REGROLE"},
};

// Decodes either of the server's two bytea text formats. On false, out may already hold the bytes
// decoded so far, so the caller passes a scratch string.
bool DecodeBytea(std::string_view s, std::string& out) {
  // The prefix cannot be mistaken for the escape format, where a backslash is followed by another
  // backslash or an octal digit.
  if (s.starts_with("\\x")) {
    s.remove_prefix(2);
    // Two digits make a byte; with an even count s[i + 1] below is in range.
    if (s.size() % 2) return false;
    out.reserve(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); i += 2) {
      const int hi = support::HexVal(s[i]), lo = support::HexVal(s[i + 1]);
      if (hi < 0 || lo < 0) return false;
      // For 4a, 4 << 4 | 10 gives 0x4a.
      out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
  }
  // The older escape format: \\ for a backslash, \ooo for other bytes.
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out.push_back(s[i++]);
    } else if (i + 1 < s.size() && s[i + 1] == '\\') {
      out.push_back('\\');
      i += 2;
    } else if (i + 3 < s.size() + 0 && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
               s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      // The first digit is at most 3, so the value fits a byte: \377 is 192 + 56 + 7 = 255.
      out.push_back(static_cast<char>((s[i + 1] - '0') << 6 | (s[i + 2] - '0') << 3 | (s[i + 3] - '0')));
      i += 4;
    } else {
      // A backslash that starts neither form, or one cut off by the end of the text, makes the
      // whole value invalid.
      return false;
    }
  }
  return true;
}

// Reads FLOAT4 and FLOAT8 text alike as a double. A FLOAT4 sent as 0.1 so becomes the double
// nearest to 0.1, not a single-precision value widened.
bool AppendFloatText(std::string_view s, std::string& out) {
  double d;
  // The server's spellings of the special values are matched exactly before from_chars is tried.
  if (s == "NaN") {
    d = std::numeric_limits<double>::quiet_NaN();
  } else if (s == "Infinity") {
    d = std::numeric_limits<double>::infinity();
  } else if (s == "-Infinity") {
    d = -std::numeric_limits<double>::infinity();
  } else {
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    // The number must use up the whole text, so 1.5x is refused, as is a number out of a double's
    // range.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  }
  support::AppendFloat64(out, d);
  return true;
}

// A cursor over the server's ISO date/time text.
struct Reader {
  std::string_view s;
  // Index of the next unread character. It stays at or below s.size(), which ReadEra needs, as
  // substr throws for a position past the end.
  std::size_t i = 0;

  // Moves on only when the character matches, so a caller can try one character and then another
  // at the same place.
  bool Eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Exactly n digits (n > 0), or at least n when atLeast.
  bool Num(int n, long& v, bool atLeast = false) {
    const std::size_t start = i;
    v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && (atLeast || static_cast<int>(i - start) < n)) {
      // The cap leaves v at 1000000009 at most after the next step, which fits even a 32-bit long;
      // a further digit is then refused.
      if (v > 100000000) return false;
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    const auto got = static_cast<int>(i - start);
    // Without atLeast the loop stops after n digits, so a surplus digit stays unread and fails the
    // next Eat or the end check.
    return atLeast ? got >= n : got == n;
  }
  bool Done() const { return i == s.size(); }
};

struct DateTime {
  // Month and day start at 1 so that a value with only a time of day still has a writable date.
  long year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  // A view into the text being read, which must outlive this struct. Keeping the digits as text
  // avoids any rounding.
  std::string_view frac;  // digits after the point, as sent
  bool hasOffset = false;
  long offset = 0;  // seconds east of UTC
};

// The year may have more than four digits, as in 12020-01-01. A word such as infinity fails at the
// first digit, so the value is reported as not convertible.
bool ReadDate(Reader& r, DateTime& t) {
  return r.Num(4, t.year, true) && r.Eat('-') && r.Num(2, t.month) && r.Eat('-') && r.Num(2, t.day) &&
         t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31;
}

// Hour 24 passes here because a time of day may be 24:00:00; AppendDateTime refuses it for
// timestamps.
bool ReadClock(Reader& r, DateTime& t) {
  if (!(r.Num(2, t.hour) && r.Eat(':') && r.Num(2, t.minute) && r.Eat(':') && r.Num(2, t.second))) return false;
  if (r.Eat('.')) {
    const std::size_t start = r.i;
    while (r.i < r.s.size() && r.s[r.i] >= '0' && r.s[r.i] <= '9') ++r.i;
    t.frac = r.s.substr(start, r.i - start);
    // A point must be followed by one to nine digits.
    if (t.frac.empty() || t.frac.size() > 9) return false;
  }
  return t.hour <= 24 && t.minute <= 59 && t.second <= 60;
}

// The sign and hours are required, minutes and seconds optional: +02, +05:30 and +00:19:32 are all
// read, the last as 1172 seconds.
bool ReadOffset(Reader& r, DateTime& t) {
  int sign;
  if (r.Eat('+')) sign = 1;
  else if (r.Eat('-')) sign = -1;
  else return false;
  long h = 0, m = 0, sec = 0;
  if (!r.Num(2, h)) return false;
  if (r.Eat(':')) {
    if (!r.Num(2, m)) return false;
    if (r.Eat(':') && !r.Num(2, sec)) return false;
  }
  t.hasOffset = true;
  // The sign applies to the whole sum, so -03:30 is -(10800 + 1800) = -12600.
  t.offset = sign * (h * 3600 + m * 60 + sec);
  return true;
}

// Also the end check for dates and timestamps: anything left over other than the era makes it
// return false. The era is the last part of the text, so this has to run after the clock and
// offset are read.
bool ReadEra(Reader& r, DateTime& t) {
  // 0044-03-15 BC gives 1 - 44 = -43, written later as -0043.
  if (r.s.substr(r.i) == " BC") {
    // Year 1 BC is year 0 in the proleptic calendar.
    t.year = 1 - t.year;
    r.i = r.s.size();
  }
  return r.Done();
}

// Fills with zeros on the left up to width and never shortens, so the year 12020 keeps its five
// digits. Callers write a minus sign themselves and pass v without it, as it would count towards
// the width.
void Pad(std::string& out, long v, int width) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  const auto len = static_cast<int>(res.ptr - buf);
  if (len < width) out.append(static_cast<std::size_t>(width - len), '0');
  out.append(buf, res.ptr);
}

void MidnightToNextDay(DateTime& t) {
  // Only a time of day can say 24:00:00; it is the start of the next day.
  if (t.hour == 24) {
    t.hour = 0;
    // No carry into the month is needed: a time of day is on day 1, so this gives day 2.
    t.day += 1;
  }
}

// Writes the fields as they stand, without checking or shifting them; the clock remains local to
// the offset printed after it.
void WriteRFC3339(const DateTime& t, std::string& out) {
  // The sign is written apart so that the four places hold digits only.
  if (t.year < 0) {
    out.push_back('-');
    Pad(out, -t.year, 4);
  } else {
    Pad(out, t.year, 4);
  }
  out.push_back('-');
  Pad(out, t.month, 2);
  out.push_back('-');
  Pad(out, t.day, 2);
  out.push_back('T');
  Pad(out, t.hour, 2);
  out.push_back(':');
  Pad(out, t.minute, 2);
  out.push_back(':');
  Pad(out, t.second, 2);
  // Trailing zeros are cut from a copy of the view: 120000 becomes 12, and a fraction of zeros
  // alone loses its point too.
  std::string_view f = t.frac;
  while (!f.empty() && f.back() == '0') f.remove_suffix(1);
  if (!f.empty()) {
    out.push_back('.');
    out.append(f);
  }
  // A value without an offset, such as a TIMESTAMP, gets Z just like one at offset zero.
  if (!t.hasOffset || t.offset == 0) {
    out.push_back('Z');
    return;
  }
  long off = t.offset;
  if (off < 0) {
    out.push_back('-');
    off = -off;
  } else {
    out.push_back('+');
  }
  Pad(out, off / 3600, 2);
  out.push_back(':');
  // 19800 seconds are 330 minutes, which leaves 30 after the 5 full hours.
  Pad(out, off / 60 % 60, 2);
}

// Reads the parts that the target form requires, in the order the server writes them, and writes
// only once the whole text has been accepted.
bool AppendDateTime(ValueForm target, std::string_view s, std::string& out) {
  Reader r{s};
  DateTime t;
  switch (target) {
    case ValueForm::kPgDate:
      if (!ReadDate(r, t) || !ReadEra(r, t)) return false;
      break;
    case ValueForm::kPgTimestamp:
    case ValueForm::kPgTimestamptz:
      // Hour 24 is refused here because MidnightToNextDay only adds one to the day, which would
      // turn the 31st into the 32nd.
      if (!ReadDate(r, t) || !r.Eat(' ') || !ReadClock(r, t) || t.hour == 24) return false;
      if (target == ValueForm::kPgTimestamptz && !ReadOffset(r, t)) return false;
      if (!ReadEra(r, t)) return false;
      break;
    case ValueForm::kPgTime:
    case ValueForm::kPgTimetz:
      // A time of day is placed on the first day of year 0, so 08:30:00 becomes
      // 0000-01-01T08:30:00Z.
      t.year = 0;
      if (!ReadClock(r, t)) return false;
      if (target == ValueForm::kPgTimetz && !ReadOffset(r, t)) return false;
      if (!r.Done()) return false;
      // 24:00:00 becomes 0000-01-02T00:00:00Z.
      MidnightToNextDay(t);
      break;
    default:
      return false;
  }
  WriteRFC3339(t, out);
  return true;
}

}  // namespace

std::string_view PostgresTypeName(std::uint32_t oid) {
  // The binary search depends on kTypes being in ascending order; an entry put out of place could
  // make lookups miss it or its neighbours.
  const auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), oid,
                                   [](const TypeName& t, std::uint32_t o) { return t.oid < o; });
  // The search stops at the first OID not below the one asked for, so 31 lands on the entry for 32
  // and must be turned away. An unknown OID gives an empty name.
  if (it == std::end(kTypes) || it->oid != oid) return {};
  return it->name;
}

// Types without a conversion here, arrays and numeric types such as INT4 and NUMERIC among them,
// are kText, for which AppendPostgresNative returns false.
ValueForm PostgresForm(std::uint32_t oid) {
  switch (oid) {
    case 16: return ValueForm::kPgBool;              // BOOL
    case 700:                                        // FLOAT4
    case 701: return ValueForm::kPgFloat;            // FLOAT8
    case 17: return ValueForm::kPgBytea;             // BYTEA
    case 1082: return ValueForm::kPgDate;            // DATE
    case 1114: return ValueForm::kPgTimestamp;       // TIMESTAMP
    case 1184: return ValueForm::kPgTimestamptz;     // TIMESTAMPTZ
    case 1083: return ValueForm::kPgTime;            // TIME
    case 1266: return ValueForm::kPgTimetz;          // TIMETZ
    default: return ValueForm::kText;
  }
}

// Appends the converted value and returns true, or returns false with out unchanged when the form
// has no conversion or the text does not fit it.
bool AppendPostgresNative(ValueForm form, std::string_view s, std::string& out) {
  switch (form) {
    case ValueForm::kText:
      return false;
    case ValueForm::kPgBool:
      if (s == "t") {
        out.append("true");
        return true;
      }
      if (s == "f") {
        out.append("false");
        return true;
      }
      return false;
    case ValueForm::kPgFloat:
      return AppendFloatText(s, out);
    case ValueForm::kPgBytea: {
      // Decoding goes to a string of its own because DecodeBytea can fail halfway, and out must
      // not receive part of a value.
      std::string bytes;
      if (!DecodeBytea(s, bytes)) return false;
      AppendUtf8OrHex(bytes, out);
      return true;
    }
    default:
      // The date and time forms end up here; AppendDateTime returns false for any form it does not
      // handle.
      return AppendDateTime(form, s, out);
  }
}

}  // namespace database

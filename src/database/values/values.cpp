#include "database/values/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "database/values/mssql_types.h"
#include "support/gofloat.h"
#include "support/utf8.h"

namespace database {

// ---- metadata -------------------------------------------------------------

tarnwell::Data::Metadata formatMeta(const std::vector<Column>& columns) {
  tarnwell::Data::Metadata md;
  for (const auto& c : columns) {
    auto* m = md.add_meta();
    m->set_name(c.name);
    m->set_dbtype(c.typeName);
  }
  return md;
}

// ---- scan targets ---------------------------------------------------------

namespace {

// SQL Server values arrive in their native text form (mssql.cpp); each
// type prints it its own way.
void AppendMssqlValue(Scan target, std::string_view s, std::string& out) {
  switch (target) {
    case Scan::Text:
      out.append(s);
      return;
    case Scan::MsChars:
      AppendUtf8OrHex(s, out);
      return;
    case Scan::MsGuid:
      mssql::AppendGuid(out, s);
      return;
    case Scan::MsHex:
      support::AppendHex(out, s);
      return;
    default:
      out.append(mssql::CutDateTime(s, mssql::TypeNameOf(target)));
      return;
  }
}

}  // namespace

std::vector<Scan> makeScan(Kind kind, const std::vector<std::string>& typeNames) {
  std::vector<Scan> out(typeNames.size(), Scan::Text);
  switch (kind) {
    case Kind::Mssql:
      for (std::size_t i = 0; i < typeNames.size(); ++i) out[i] = mssql::ScanOf(typeNames[i]);
      break;
    case Kind::Postgres:
      for (std::size_t i = 0; i < typeNames.size(); ++i) {
        const std::string_view t = typeNames[i];
        if (t == "BOOL") out[i] = Scan::PgBool;
        else if (t == "FLOAT4" || t == "FLOAT8") out[i] = Scan::PgFloat;
        else if (t == "BYTEA") out[i] = Scan::PgBytea;
        else if (t == "DATE") out[i] = Scan::PgDate;
        else if (t == "TIMESTAMP") out[i] = Scan::PgTimestamp;
        else if (t == "TIMESTAMPTZ") out[i] = Scan::PgTimestamptz;
        else if (t == "TIME") out[i] = Scan::PgTime;
        else if (t == "TIMETZ") out[i] = Scan::PgTimetz;
      }
      break;
    case Kind::Mysql:
      break;  // every value keeps the server's text
  }
  return out;
}

// ---- bytes ----------------------------------------------------------------

void AppendUtf8OrHex(std::string_view bytes, std::string& out) {
  if (support::ValidUTF8(bytes)) {
    out.append(bytes);
  } else {
    support::AppendHex(out, bytes);
  }
}

// ---- PostgreSQL text to native form ---------------------------------------

namespace {

bool DecodeBytea(std::string_view s, std::string& out) {
  if (s.starts_with("\\x")) {
    s.remove_prefix(2);
    if (s.size() % 2) return false;
    out.reserve(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); i += 2) {
      const int hi = support::HexVal(s[i]), lo = support::HexVal(s[i + 1]);
      if (hi < 0 || lo < 0) return false;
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
      out.push_back(static_cast<char>((s[i + 1] - '0') << 6 | (s[i + 2] - '0') << 3 | (s[i + 3] - '0')));
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

bool AppendFloatText(std::string_view s, std::string& out) {
  double d;
  if (s == "NaN") {
    d = std::numeric_limits<double>::quiet_NaN();
  } else if (s == "Infinity") {
    d = std::numeric_limits<double>::infinity();
  } else if (s == "-Infinity") {
    d = -std::numeric_limits<double>::infinity();
  } else {
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  }
  support::AppendFloat64(out, d);
  return true;
}

// A cursor over the server's ISO date/time text.
struct Reader {
  std::string_view s;
  std::size_t i = 0;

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
      if (v > 100000000) return false;
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    const auto got = static_cast<int>(i - start);
    return atLeast ? got >= n : got == n;
  }
  bool Done() const { return i == s.size(); }
};

struct DateTime {
  long year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::string_view frac;  // digits after the point, as sent
  bool hasOffset = false;
  long offset = 0;  // seconds east of UTC
};

bool ReadDate(Reader& r, DateTime& t) {
  return r.Num(4, t.year, true) && r.Eat('-') && r.Num(2, t.month) && r.Eat('-') && r.Num(2, t.day) &&
         t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31;
}

bool ReadClock(Reader& r, DateTime& t) {
  if (!(r.Num(2, t.hour) && r.Eat(':') && r.Num(2, t.minute) && r.Eat(':') && r.Num(2, t.second))) return false;
  if (r.Eat('.')) {
    const std::size_t start = r.i;
    while (r.i < r.s.size() && r.s[r.i] >= '0' && r.s[r.i] <= '9') ++r.i;
    t.frac = r.s.substr(start, r.i - start);
    if (t.frac.empty() || t.frac.size() > 9) return false;
  }
  return t.hour <= 24 && t.minute <= 59 && t.second <= 60;
}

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
  t.offset = sign * (h * 3600 + m * 60 + sec);
  return true;
}

bool ReadEra(Reader& r, DateTime& t) {
  if (r.s.substr(r.i) == " BC") {
    // Year 1 BC is year 0 in the proleptic calendar.
    t.year = 1 - t.year;
    r.i = r.s.size();
  }
  return r.Done();
}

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
    t.day += 1;
  }
}

void WriteRFC3339(const DateTime& t, std::string& out) {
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
  std::string_view f = t.frac;
  while (!f.empty() && f.back() == '0') f.remove_suffix(1);
  if (!f.empty()) {
    out.push_back('.');
    out.append(f);
  }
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
  Pad(out, off / 60 % 60, 2);
}

bool AppendDateTime(Scan target, std::string_view s, std::string& out) {
  Reader r{s};
  DateTime t;
  switch (target) {
    case Scan::PgDate:
      if (!ReadDate(r, t) || !ReadEra(r, t)) return false;
      break;
    case Scan::PgTimestamp:
    case Scan::PgTimestamptz:
      if (!ReadDate(r, t) || !r.Eat(' ') || !ReadClock(r, t) || t.hour == 24) return false;
      if (target == Scan::PgTimestamptz && !ReadOffset(r, t)) return false;
      if (!ReadEra(r, t)) return false;
      break;
    case Scan::PgTime:
    case Scan::PgTimetz:
      t.year = 0;
      if (!ReadClock(r, t)) return false;
      if (target == Scan::PgTimetz && !ReadOffset(r, t)) return false;
      if (!r.Done()) return false;
      MidnightToNextDay(t);
      break;
    default:
      return false;
  }
  WriteRFC3339(t, out);
  return true;
}

}  // namespace

bool sentAsReceived(Kind kind, Scan target) { return target == Scan::Text && kind != Kind::Mssql; }

std::string_view valueText(Kind kind, Scan target, std::optional<std::string_view> raw, std::string& scratch) {
  if (raw && sentAsReceived(kind, target) && support::ValidUTF8(*raw)) return *raw;
  scratch.clear();
  AppendValue(kind, target, raw, scratch);
  return scratch;
}

void AppendValue(Kind kind, Scan target, std::optional<std::string_view> raw, std::string& out) {
  if (!raw) return;
  if (kind == Kind::Mssql) {
    AppendMssqlValue(target, *raw, out);
    return;
  }
  const std::string_view s = *raw;
  const std::size_t mark = out.size();
  switch (target) {
    case Scan::Text:
      AppendUtf8OrHex(s, out);
      return;
    case Scan::PgBool:
      if (s == "t") {
        out.append("true");
        return;
      }
      if (s == "f") {
        out.append("false");
        return;
      }
      break;
    case Scan::PgFloat:
      if (AppendFloatText(s, out)) return;
      break;
    case Scan::PgBytea: {
      std::string bytes;
      if (DecodeBytea(s, bytes)) {
        AppendUtf8OrHex(bytes, out);
        return;
      }
      break;
    }
    default:
      if (AppendDateTime(target, s, out)) return;
      break;
  }
  // Text this client would not turn into a native value stays as sent.
  out.resize(mark);
  AppendUtf8OrHex(s, out);
}

}  // namespace database

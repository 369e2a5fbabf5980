// SQL Server value texts over the values db-lib can hand over: decimal digit
// arrays with any scale, money counts, DATETIME ticks, date/time parts with
// offsets, GUID bytes and wire type codes. Checks: decimals and money read
// as the number they came from; date-times inside 0001..9999 make the fixed
// text whose date and time give the input back, and every cut of it (the
// same cut appended on its own).
//
// Input, little-endian and front to back (missing bytes read as zero): wire
// type u8, wire length u8; decimal sign u8, scale i8, magnitude length u8
// and its bytes; money i64; DATETIME days i32 and ticks u32; SMALLDATETIME
// days u16 and minutes u16; DATETIME2 days i32, time u64 and offset i16;
// the rest is a GUID's (or any) bytes.

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "database/values/mssql.h"
#include "fuzz/check.h"

namespace {

namespace ms = database::mssql;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}
  template <class T>
  T Take() {
    T v{};
    const std::size_t n = std::min(sizeof v, left_);
    std::memcpy(&v, p_, n);  // the build machine is little-endian, as the seeds are
    p_ += n;
    left_ -= n;
    return v;
  }
  std::string_view Bytes(std::size_t n) {
    n = std::min(n, left_);
    const std::string_view out(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return out;
  }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
};

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "-"? digits ("." exactly `scale` digits)?; the sign only before a non-zero
// value. Returns the digits without the point.
std::string CheckScaled(std::string_view text, int scale) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t frac = scale > 0 ? static_cast<std::size_t>(scale) : 0;
  std::string digits(text);
  if (frac > 0) {
    FUZZ_CHECK(text.size() >= frac + 2 && text[text.size() - frac - 1] == '.', "point before the scale digits");
    digits.erase(text.size() - frac - 1, 1);
  }
  FUZZ_CHECK(AllDigits(digits), "digits only");
  if (negative) FUZZ_CHECK(digits.find_first_not_of('0') != std::string::npos, "no negative zero");
  return digits;
}

std::string StripZeros(std::string s) {
  s.erase(0, std::min(s.find_first_not_of('0'), s.size() - 1));
  return s;
}

std::string Decimal(std::uint64_t v) {
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Days from 1970-01-01 of a civil date (the inverse of what the text uses).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::uint64_t Num(std::string_view s) {
  FUZZ_CHECK(AllDigits(s), "date-time field");
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

void CheckDateTime(std::int64_t days, std::uint64_t time, int offset) {
  std::string text;
  ms::AppendDateTimeText(text, days, time, offset);
  constexpr std::int64_t kFirst = -693595;  // 0001-01-01, in days since 1900-01-01
  constexpr std::int64_t kLast = 2958463;   // 9999-12-31
  constexpr std::uint64_t kDay = 864000000000ULL;
  const std::int64_t day = days + static_cast<std::int64_t>(time / kDay);
  if (day < kFirst || day > kLast || offset < -840 || offset > 840) return;

  FUZZ_CHECK(text.size() == ms::DateTimeTextSize, "fixed text size");
  const std::string_view t = text;
  FUZZ_CHECK(t[4] == '-' && t[7] == '-' && t[10] == ' ' && t[13] == ':' && t[16] == ':' && t[19] == '.' &&
                 t[27] == ' ' && t[31] == ':',
             "fixed layout");
  const std::int64_t y = static_cast<std::int64_t>(Num(t.substr(0, 4)));
  const auto mo = static_cast<unsigned>(Num(t.substr(5, 2)));
  const auto d = static_cast<unsigned>(Num(t.substr(8, 2)));
  FUZZ_CHECK(mo >= 1 && mo <= 12 && d >= 1 && d <= 31, "month and day");
  FUZZ_CHECK(DaysFromCivil(y, mo, d) + 25567 == day, "the date gives the day back");
  const std::uint64_t ticks = ((Num(t.substr(11, 2)) * 60 + Num(t.substr(14, 2))) * 60 + Num(t.substr(17, 2))) *
                                  10000000 + Num(t.substr(20, 7));
  FUZZ_CHECK(ticks == time % kDay, "the time gives the ticks back");
  const int off = static_cast<int>(Num(t.substr(29, 2)) * 60 + Num(t.substr(32, 2)));
  FUZZ_CHECK(t[28] == (offset < 0 ? '-' : '+') && off == (offset < 0 ? -offset : offset), "the offset");

  using L = ms::DateLayout;
  const std::pair<L, std::size_t> cuts[] = {{L::Date, 10},      {L::Time, 16},          {L::DateTime, 23},
                                            {L::DateTime2, 27}, {L::SmallDateTime, 19}, {L::DateTimeOffset, 34}};
  for (const auto& [layout, len] : cuts) {
    const std::string_view cut = ms::CutDateTime(text, layout);
    FUZZ_CHECK(cut.size() == len, "cut");
    std::string appended;
    ms::AppendDateTime(appended, days, time, offset, layout);
    FUZZ_CHECK(appended == cut, "the appended cut is the cut");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);

  const auto wireType = in.Take<std::uint8_t>();
  (void)ms::WireTypeOf(wireType, in.Take<std::uint8_t>());

  {  // DECIMAL / NUMERIC: sign, the column's scale, up to 16 magnitude bytes
    const bool negative = in.Take<std::uint8_t>() & 1;
    const int scale = in.Take<std::int8_t>();
    const std::string_view bytes = in.Bytes(in.Take<std::uint8_t>() % 17);
    const std::vector<std::uint8_t> mag(bytes.begin(), bytes.end());
    std::string text;
    ms::AppendDecimal(text, negative, mag, scale);
    const std::string digits = CheckScaled(text, scale);
    if (mag.size() <= 8) {
      std::uint64_t v = 0;
      for (const std::uint8_t b : mag) v = v << 8 | b;
      FUZZ_CHECK(StripZeros(digits) == Decimal(v), "the digits are the magnitude");
    }
  }
  {  // MONEY and SMALLMONEY
    const auto v = in.Take<std::int64_t>();
    std::string text;
    ms::AppendMoney(text, v);
    const std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    const std::string want = (v < 0 ? "-" : "") + Decimal(mag / 10000) + "." + Decimal(mag % 10000 + 10000).substr(1);
    FUZZ_CHECK(text == want, "money text");
  }
  {  // DATETIME: days and 1/300 s ticks; SMALLDATETIME: days and minutes
    const auto days = in.Take<std::int32_t>();
    const std::uint64_t t = ms::DateTimeTicksTo100ns(in.Take<std::uint32_t>());
    FUZZ_CHECK(t % 10000 == 0, "whole milliseconds");
    CheckDateTime(days, t, 0);
    const auto smallDays = in.Take<std::uint16_t>();
    CheckDateTime(smallDays, std::uint64_t{in.Take<std::uint16_t>()} * 600000000ULL, 0);
  }
  {  // DATE, TIME, DATETIME2, DATETIMEOFFSET: the wall-clock day and time (up
     // to a day past midnight, carried over) and the offset
    const auto days = in.Take<std::int32_t>();
    const auto time = in.Take<std::uint64_t>() % (2 * 864000000000ULL);
    CheckDateTime(days, time, in.Take<std::int16_t>());
  }
  {  // UNIQUEIDENTIFIER and other byte strings
    const std::string_view bytes = in.Bytes(24);
    std::string text;
    ms::AppendGuid(text, bytes);
    FUZZ_CHECK(text.size() == (bytes.size() == 16 ? 36 : 2 * bytes.size()), "GUID text size");
    (void)ms::CutDateTime(bytes, ms::DateLayout::Date);
  }
  return 0;
}

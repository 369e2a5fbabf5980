/*
 * Gets the shortest round-trip digits from std::to_chars in scientific form, then lays them out
 * afresh, since the standard's choice between plain and exponent form differs. NaN and infinities
 * are written before that step because they have no digits to lay out.
 */
#include "support/gofloat.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace support {
namespace {

// `sci` is std::to_chars' shortest scientific form: [-]d[.ddd]e[+-]XX.
void Layout(std::string& out, std::string_view sci) {
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  const std::string_view mant = sci.substr(0, e);
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is skipped.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);

  char digits[32];
  int nd = 0;
  for (const char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  // Zero is "0e+00": keep the single digit.
  const int dp = exp + 1;  // position of the decimal point within the digits

  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    int x = exp;
    if (x < 0) {
      out.push_back('-');
      x = -x;
    } else {
      out.push_back('+');
    }
    // The exponent has at least two digits: 1e-05, but 1.5e+300.
    if (x < 10) out.push_back('0');
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, x);
    out.append(buf, r.ptr);
    return;
  }
  // 0.000123 has digits 123 and exp -4, so dp is -3 and three zeros follow "0.".
  if (dp <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-dp), '0');
    out.append(digits, nd);
    return;
  }
  // 100000 has the single digit 1 and dp 6, so five zeros are added.
  if (dp >= nd) {
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(dp - nd), '0');
    return;
  }
  out.append(digits, dp);
  out.push_back('.');
  out.append(digits + dp, nd - dp);
}

// Keeping F matters: a float widened to double would print 1.1f as 1.100000023841858.
template <class F>
void Append(std::string& out, F f) {
  if (std::isnan(f)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(f)) {
    out.append(f > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  Layout(out, std::string_view(buf, r.ptr));
}

}  // namespace

void AppendFloat64(std::string& out, double f) { Append(out, f); }
void AppendFloat32(std::string& out, float f) { Append(out, f); }

std::string FormatFloat64(double f) {
  std::string s;
  AppendFloat64(s, f);
  return s;
}

std::string FormatFloat32(float f) {
  std::string s;
  AppendFloat32(s, f);
  return s;
}

}  // namespace support

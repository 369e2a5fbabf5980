/*
 * Pins the exact text of formatted floats with tables of values, including signed zero, extremes
 * and non-finite values.
 */
#include "support/gofloat.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace support {
namespace {

// The neighbours 999999 and 1000000, and 0.0001 and 0.00001, sit on either side of the two
// switches to exponent form.
TEST(GoFloat, Float64LayoutMatchesGo) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {100000, "100000"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5e300, "1.5e+300"},
      {-1.5e-300, "-1.5e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {123.456, "123.456"},
      {static_cast<double>(1.1f), "1.100000023841858"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat64(c.in), c.want) << c.want;
}

// Here 1.1f must print as "1.1", while the table above expects the same value, cast to double, to
// need sixteen digits.
TEST(GoFloat, Float32UsesShortestSinglePrecisionDigits) {
  struct Case {
    float in;
    const char* want;
  } cases[] = {
      {1.1f, "1.1"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
      {16777216.0f, "1.6777216e+07"},
      {0.5f, "0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat32(c.in), c.want) << c.want;
}

// Starting from a non-empty string shows that the function appends instead of assigning.
TEST(GoFloat, AppendKeepsExistingText) {
  std::string s = "x=";
  AppendFloat64(s, 1e21);
  EXPECT_EQ(s, "x=1e+21");
}

}  // namespace
}  // namespace support

#pragma once
// Floating point text as Go's strconv.FormatFloat(f, 'g', -1, bits) writes it:
// the shortest digits that read back as the same value, exponent form when
// the decimal exponent is below -4 or at least 6 (1e-05, 1.234567e+06,
// 100000), "NaN", "+Inf", "-Inf". Peers parse these texts, so the layout has
// to match theirs exactly.

#include <string>

namespace support {

// Appends the text of `f` to `out`.
void AppendFloat64(std::string& out, double f);
// Single precision: the shortest digits that read back as the same float.
void AppendFloat32(std::string& out, float f);

std::string FormatFloat64(double f);
std::string FormatFloat32(float f);

}  // namespace support

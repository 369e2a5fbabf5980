// Prints the code point ranges above ASCII that Go's unicode.IsPrint accepts
// (letters, marks, numbers, punctuation, symbols), as "{first, last}," lines
// read from this machine's ICU. Run on the build machine when a build without
// ICU is configured; the output stays in the build tree.
#include <unicode/uchar.h>

#include <cstdio>

int main() {
  const auto printable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  UChar32 first = -1;
  for (UChar32 c = 0x80; c <= 0x110000; ++c) {
    const bool p = c < 0x110000 && (U_GET_GC_MASK(c) & printable) != 0;
    if (p && first < 0) first = c;
    if (!p && first >= 0) {
      std::printf("{0x%X, 0x%X},\n", static_cast<unsigned>(first), static_cast<unsigned>(c - 1));
      first = -1;
    }
  }
  return 0;
}

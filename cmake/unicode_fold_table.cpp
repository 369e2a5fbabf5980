// Prints ICU's simple case folding (u_foldCase, default mode) as
// "{code point, folded}," lines, for every code point that folds to another.
// Run on the build machine when a build without ICU is configured; the
// output stays in the build tree.
#include <unicode/uchar.h>

#include <cstdio>

int main() {
  for (UChar32 c = 0; c < 0x110000; ++c) {
    const UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    if (f != c) std::printf("{0x%X, 0x%X},\n", static_cast<unsigned>(c), static_cast<unsigned>(f));
  }
  return 0;
}

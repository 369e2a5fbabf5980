// Reads two Unicode tables from this machine's ICU, as C++ initialiser lines,
// when the build is configured; the output stays in the build tree, so the
// plugin itself never loads ICU (and its 30 MB data file) at start-up.
//   unicode_tables print   ranges above ASCII that Go's unicode.IsPrint
//                          accepts (letters, marks, numbers, punctuation,
//                          symbols), as "{first, last}," lines
//   unicode_tables fold    simple case folding of every code point above
//                          ASCII that folds, as "{from, to}," lines
#include <unicode/uchar.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "print") == 0) {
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
  if (argc == 2 && std::strcmp(argv[1], "fold") == 0) {
    for (UChar32 c = 0x80; c < 0x110000; ++c) {
      const UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
      if (f != c) std::printf("{0x%X, 0x%X},\n", static_cast<unsigned>(c), static_cast<unsigned>(f));
    }
    return 0;
  }
  std::fprintf(stderr, "usage: unicode_tables print|fold\n");
  return 2;
}

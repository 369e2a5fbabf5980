// The iconv over Windows' code page calls, against the bytes glibc's iconv
// gives for the same text (the expected bytes were made with glibc's iconv
// on Linux).
#include "iconv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "tests/support/hex.h"

namespace {

using testkit::FromHex;
using testkit::ToHex;

// One iconv call over the whole input (and the flush after it, when it
// succeeded): what came out, errno (0 on success) and the input taken.
struct Result {
  std::string out;
  int err = 0;
  std::size_t used = 0;
};

Result Call(iconv_t cd, std::string_view in, std::size_t room = 4096) {
  std::string buf(room, '\0');
  char* ip = const_cast<char*>(in.data());
  std::size_t il = in.size();
  char* op = buf.data();
  std::size_t ol = room;
  Result r;
  if (iconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1)) {
    r.err = errno;
  } else if (iconv(cd, nullptr, nullptr, &op, &ol) == static_cast<std::size_t>(-1)) {
    r.err = errno;
  }
  EXPECT_EQ(ip - in.data(), static_cast<std::ptrdiff_t>(in.size() - il)) << "pointer and count disagree";
  EXPECT_EQ(op - buf.data(), static_cast<std::ptrdiff_t>(room - ol)) << "pointer and count disagree";
  r.used = in.size() - il;
  r.out.assign(buf.data(), room - ol);
  return r;
}

Result Convert(const char* to, const char* from, std::string_view in, std::size_t room = 4096) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << from << " -> " << to;
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  Result r = Call(cd, in, room);
  iconv_close(cd);
  return r;
}

TEST(WinIconv, CodePagesMatchGlibcBothWays) {
  struct Case {
    const char* charset;
    const char* text;  // UTF-8
    const char* glibc;  // the bytes glibc gives, hex
  } cases[] = {
      {"CP874", "ภาษาไทย", "c0d2c9d2e4b7c2"},
      {"CP932", "日本語のテキスト①～", "93fa967b8cea82cc8365834c8358836787408160"},
      {"CP936", "简体中文", "bcf2cce5d6d0cec4"},
      {"CP949", "한국어 텍스트", "c7d1b1b9beee20c5d8bdbac6ae"},
      // U+2550 has two codes in Windows' table; glibc writes the first.
      {"CP950", "繁體中文═", "c163c5e9a4a4a4e5a2a4"},
      {"CP1250", "Příliš žluťoučký kůň", "50f8ed6c699a209e6c759d6f75e86bfd206bf9f2"},
      {"CP1251", "Съешь же ещё", "d1fae5f8fc20e6e520e5f9b8"},
      {"CP1252", "Grüße €", "4772fcdf652080"},
      {"CP1253", "Ελληνικά", "c5ebebe7ede9eadc"},
      {"CP1254", "Türkçe ğışİ", "54fc726be76520f0fdfedd"},
      {"CP1255", "עברית", "f2e1f8e9fa"},
      {"CP1256", "العربية", "c7e1dad1c8edc9"},
      {"CP1257", "Lietuvių ąčęėįšųūž", "4c696574757669f820e0e8e6ebe1f0f8fbfe"},
      // ế and ệ are not in the code page: a letter and a tone mark, joined
      // again on the way back.
      {"CP1258", "Tiếng Việt", "5469eaec6e67205669eaf274"},
      {"CP437", "╔═╗ Ñ", "c9cdbb20a5"},
      {"CP850", "Ñandú", "a5616e64a3"},
      {"ISO-8859-1", "Grüße", "4772fcdf65"},
  };
  for (const auto& c : cases) {
    const Result to = Convert(c.charset, "UTF-8", c.text);
    EXPECT_EQ(to.err, 0) << c.charset;
    EXPECT_EQ(ToHex(to.out), c.glibc) << c.charset;
    const Result back = Convert("UTF-8", c.charset, FromHex(c.glibc));
    EXPECT_EQ(back.err, 0) << c.charset;
    EXPECT_EQ(back.out, c.text) << c.charset;
    // The server's side of NVARCHAR values: UTF-16LE.
    const Result wide = Convert("UTF-16LE", c.charset, FromHex(c.glibc));
    EXPECT_EQ(Convert(c.charset, "UTF-16LE", wide.out).out, FromHex(c.glibc)) << c.charset;
  }
}

TEST(WinIconv, WhereGlibcAndWindowsTablesDiffer) {
  struct Case {
    const char *to, *from, *in, *glibc;  // hex
  } cases[] = {
      // CP932: characters glibc folds onto JIS codes that Windows writes only
      // with a best fit (minus, wave dash, yen).
      {"CP932", "UTF-8", "e28892e3809cc2a5", "817c81605c"},
      // CP932's user-defined rows are characters for glibc.
      {"UTF-8", "CP932", "f040", "ee8080"},
      // CP1255: a letter and its points come out as the presentation form,
      // a shin taking both its dagesh and its dot.
      {"UTF-8", "CP1255", "f9ccd1e1cc", "efacacefacb1"},
      {"CP1255", "UTF-8", "efacac", "f9ccd1"},
      // CP1258: a mark joins the letter before it only once.
      {"UTF-8", "CP1258", "4fecde", "c393cc83"},
  };
  for (const auto& c : cases) {
    const Result r = Convert(c.to, c.from, FromHex(c.in));
    EXPECT_EQ(r.err, 0) << c.from << " -> " << c.to << " " << c.in;
    EXPECT_EQ(ToHex(r.out), c.glibc) << c.from << " -> " << c.to << " " << c.in;
  }
}

TEST(WinIconv, InvalidInputStopsAtIt) {
  struct Case {
    const char *to, *from, *in;  // hex
    int err;
    std::size_t used;
    const char* out;  // hex
  } cases[] = {
      {"UTF-8", "CP932", "4181204142", EILSEQ, 1, "41"},  // a lead byte with no valid trail
      {"UTF-8", "CP1252", "418142", EILSEQ, 1, "41"},     // unassigned in glibc's table (Windows: U+0081)
      {"UTF-8", "CP949", "41c9a1", EILSEQ, 1, "41"},      // a user-defined row glibc does not map
      {"UTF-16LE", "UTF-8", "41c328", EILSEQ, 1, "4100"},
      {"UTF-16LE", "UTF-8", "41eda080", EILSEQ, 1, "4100"},  // an encoded surrogate
      {"UTF-8", "UTF-16LE", "410000dc4200", EILSEQ, 2, "41"},  // a lone low surrogate
      {"UTF-8", "UCS-2LE", "41003dd800de", EILSEQ, 2, "41"},   // UCS-2 has no pairs
      {"CP1252", "UTF-8", "41e282ac42d0af", EILSEQ, 5, "418042"},  // Я: not in the code page
      {"ASCII", "ISO-8859-1", "41e9", EILSEQ, 1, "41"},
  };
  for (const auto& c : cases) {
    const Result r = Convert(c.to, c.from, FromHex(c.in));
    EXPECT_EQ(r.err, c.err) << c.from << " -> " << c.to << " " << c.in;
    EXPECT_EQ(r.used, c.used) << c.from << " -> " << c.to << " " << c.in;
    EXPECT_EQ(ToHex(r.out), c.out) << c.from << " -> " << c.to << " " << c.in;
  }
}

// Chunks ending inside a character: EINVAL, the rest kept for the next call
// with more input, as FreeTDS does when a value arrives in pieces.
TEST(WinIconv, IncompleteCharacterAtTheEndResumes) {
  struct Case {
    const char *from, *in;  // hex
  } cases[] = {
      {"CP932", "93fa967b8cea82cc"},  // 日本語の
      {"CP950", "c163c5e9a4a4a4e5"},
      {"UTF-8", "e697a5e69cacf09f9880"},  // 日本😀
      {"UTF-16LE", "e5652c673dd800de"},  // 日本😀
  };
  for (const auto& c : cases) {
    const std::string whole = FromHex(c.in);
    const std::string want = Convert("UTF-8", c.from, whole).out;
    for (std::size_t cut = 1; cut < whole.size(); ++cut) {
      iconv_t cd = iconv_open("UTF-8", c.from);
      ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
      std::string pending = whole.substr(0, cut);
      Result first = Call(cd, pending);
      if (first.err != 0) {
        EXPECT_EQ(first.err, EINVAL) << c.from << " cut at " << cut;
        EXPECT_LT(first.used, cut);
        EXPECT_GT(cut - first.used, 0u);
      }
      pending = pending.substr(first.used) + whole.substr(cut);
      const Result rest = Call(cd, pending);
      EXPECT_EQ(rest.err, 0) << c.from << " cut at " << cut;
      EXPECT_EQ(first.out + rest.out, want) << c.from << " cut at " << cut;
      iconv_close(cd);
    }
  }
}

TEST(WinIconv, LeadByteAloneAtTheEndIsIncomplete) {
  const Result r = Convert("UTF-8", "CP932", FromHex("4193"));
  EXPECT_EQ(r.err, EINVAL);
  EXPECT_EQ(r.used, 1u);
  EXPECT_EQ(r.out, "A");
}

// A full output: E2BIG with the pointers past the whole characters written;
// going on with more room gives the rest.
TEST(WinIconv, FullOutputStopsAfterWholeCharacters) {
  struct Case {
    const char *to, *from, *in;  // hex
  } cases[] = {
      {"UTF-8", "CP932", "93fa967b8cea41826082cc"},
      {"CP936", "UTF-8", "e7ae80e4bd9341e4b8ade69687"},
      {"UTF-8", "UTF-16LE", "e5652c673dd800de4100"},
      {"CP1258", "UTF-8", "5469e1babf6e67"},  // ế becomes two bytes
      {"UTF-8", "CP1258", "5469eaec6e67"},
  };
  for (const auto& c : cases) {
    const std::string in = FromHex(c.in);
    const std::string want = Convert(c.to, c.from, in).out;
    for (std::size_t room = 4; room < want.size(); ++room) {  // 4: the longest character here
      iconv_t cd = iconv_open(c.to, c.from);
      ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
      std::string got;
      std::string_view left = in;
      int calls = 0;
      for (;;) {
        const Result r = Call(cd, left, room);
        got += r.out;
        left.remove_prefix(r.used);
        if (r.err == 0) break;
        ASSERT_EQ(r.err, E2BIG) << c.from << " -> " << c.to << " room " << room;
        ASSERT_LT(++calls, 64) << "no progress";
        // Stopped only where the next character would not have fitted.
        EXPECT_LE(r.out.size(), room);
      }
      EXPECT_EQ(ToHex(got), ToHex(want)) << c.from << " -> " << c.to << " room " << room;
      iconv_close(cd);
    }
  }
}

// CP1258 holds a letter back until it knows no mark follows: a mark in the
// next call still joins it, a flush writes it, a reset drops it.
TEST(WinIconv, HeldLetterJoinsAMarkInTheNextCall) {
  iconv_t cd = iconv_open("UTF-8", "CP1258");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  char out[16];
  char* op = out;
  std::size_t ol = sizeof out;
  std::string a = "a", mark = "\xEC";
  char* ip = a.data();
  std::size_t il = 1;
  ASSERT_EQ(iconv(cd, &ip, &il, &op, &ol), 0u);
  EXPECT_EQ(il, 0u);
  EXPECT_EQ(op, out) << "the letter is held";
  ip = mark.data();
  il = 1;
  ASSERT_EQ(iconv(cd, &ip, &il, &op, &ol), 0u);
  ASSERT_EQ(iconv(cd, nullptr, nullptr, &op, &ol), 0u);
  EXPECT_EQ(std::string(out, op), "\xC3\xA1");  // á

  ip = a.data();
  il = 1;
  ASSERT_EQ(iconv(cd, &ip, &il, &op, &ol), 0u);
  ASSERT_EQ(iconv(cd, nullptr, nullptr, nullptr, nullptr), 0u);  // reset: dropped
  ASSERT_EQ(iconv(cd, nullptr, nullptr, &op, &ol), 0u);
  EXPECT_EQ(std::string(out, op), "\xC3\xA1");
  iconv_close(cd);
}

TEST(WinIconv, OpensTheNamesFreeTdsAsksFor) {
  // FreeTDS's canonical names for what SQL Server sends, and its probes.
  for (const char* name : {"UTF-8", "UCS-2LE", "UCS-2BE", "UTF-16LE", "UCS-4", "ISO-8859-1", "US-ASCII", "CP437",
                           "CP850", "CP874", "CP932", "CP936", "CP949", "CP950", "CP1250", "CP1251", "CP1252",
                           "CP1253", "CP1254", "CP1255", "CP1256", "CP1257", "CP1258", "utf-8", "WINDOWS-1252"}) {
    iconv_t cd = iconv_open(name, "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << name;
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
  for (const char* name : {"", "EBCDIC-US", "UTF-7", "CP1259"}) {
    errno = 0;
    EXPECT_EQ(iconv_open(name, "UTF-8"), reinterpret_cast<iconv_t>(-1)) << name;
    EXPECT_EQ(errno, EINVAL) << name;
  }
  // FreeTDS's start-up check: its test string through the four charsets it
  // needs, every pair.
  const char* names[] = {"ISO-8859-1", "UTF-8", "UCS-2LE", "UCS-2BE"};
  const std::string texts[] = {FromHex("416fd3e5"), FromHex("416fc393c3a5"), FromHex("41006f00d300e500"),
                               FromHex("0041006f00d300e5")};
  for (int from = 0; from < 4; ++from) {
    for (int to = 0; to < 4; ++to) {
      const Result r = Convert(names[to], names[from], texts[from]);
      EXPECT_EQ(r.err, 0) << names[from] << " -> " << names[to];
      EXPECT_EQ(r.out, texts[to]) << names[from] << " -> " << names[to];
    }
  }
}

}  // namespace

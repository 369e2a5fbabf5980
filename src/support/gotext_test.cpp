/*
 * Checks quoting, duration printing and duration parsing against fixed results. Each test loops
 * over its own table, so a new case is one more row, and no state passes between tests. Printing
 * and parsing are checked apart, with no round trip. Accepted durations are compared by value and
 * refused ones by the whole error message, so a reworded message fails too.
 */
#include "support/gotext.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace support {
namespace {

// The row starting with \x00 passes its length, 3, because a plain literal would end at the NUL
// and give an empty string. Bytes that form no valid character come out as one \x escape each,
// while a real U+FFFD stays as it is.
TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"select 1", R"("select 1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t\a\b\f\v", R"("l1\nl2\r\t\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},  // printable non-ASCII stays
      {"\xC2\x80", R"("\u0080")"},                                    // C1 control
      {"\xC2\xA0", R"("\u00a0")"},                                    // no-break space is not printable
      {"\xC2\xAD", R"("\u00ad")"},                                    // soft hyphen (format)
      {"\xE2\x80\x8B", R"("\u200b")"},                                // zero width space
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},                        // language tag (format)
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                   // emoji is a symbol
      {"\xFF", R"("\xff")"},                                          // invalid byte
      {"a\xC3", R"("a\xc3")"},                                        // truncated sequence
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                          // surrogate
      {"\xC0\xAF", R"("\xc0\xaf")"},                                  // overlong
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                           // a real U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// 3723s + 1ns splits into 3600s, 120s and 3s, and the odd nanosecond needs all nine decimals.
// INT64_MIN has no positive counterpart in 64 bits, so plain negation would overflow on that row.
TEST(Duration, StringMatchesGo) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {820400us, "820.4ms"},
      {1500ms, "1.5s"},
      {90min, "1h30m0s"},
      {-3s, "-3s"},
      {3723s + 1ns, "1h2m3.000000001s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want);
}

// In 1.0000000001s the tenth decimal is worth 0.1ns and is dropped. The magnitude
// 9223372036854775808 fits only with a minus sign.
TEST(Duration, ParsesGoSyntax) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},           {"-0", 0ns},          {"+0", 0ns},           {"30ms", 30ms},
      {"1.5s", 1500ms},     {"1h30m", 90min},     {"300ms", 300ms},      {"-1.5h", -90min},
      {"+5s", 5s},          {".5s", 500ms},       {"1.s", 1s},           {"10us", 10us},
      {"10\xC2\xB5s", 10us}, {"10\xCE\xBCs", 10us}, {"1h1m1s1ms1us1ns", 3661s + 1ms + 1us + 1ns},
      {"0s", 0ns},          {"1.0000000001s", 1s}, {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // Ends the test on a failure, since *got below needs a value.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// 3000000h is 1.08e19ns, above the INT64_MAX of about 9.22e18. The last row expects \xc3\xa9
// escaped although Quote keeps that character, so these messages do not follow Quote for printable
// non-ASCII text.
TEST(Duration, RejectsBadTexts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"30", R"(time: missing unit in duration "30")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {".s", R"(time: invalid duration ".s")"},
      {"s", R"(time: invalid duration "s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1\xC3\xA9s", R"(time: unknown unit "\xc3\xa9s" in duration "1\xc3\xa9s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace support

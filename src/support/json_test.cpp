/*
 * Checks the JSON reader, the object decoder and the string writer against the texts and values
 * they must give. The parse tests compare ParseOne, which takes the whole input as one value, with
 * ParseFirst, which stops after the first. The decoding tests parse a document, then let
 * DecodeObject store its members straight into a record's fields, while a State keeps the first
 * type mismatch. Most tests are a table of cases and a loop, so a new case is usually one more
 * row.
 */
#include "support/json.h"

#include <gtest/gtest.h>

#include "tests/support/small_stack.h"

namespace support::json {
namespace {

// The two entry points part ways at the end of the input: where ParseOne complains of a blank or
// of an unexpected end, ParseFirst reports EOF for an input without a value and unexpected EOF for
// one cut short. In "01" the 0 is a complete number, so the 1 is text after the value, which only
// ParseOne refuses.
TEST(Parse, SyntaxErrorsUseGoTexts) {
  struct Case {
    std::string in;
    std::string one;    // ParseOne (Unmarshal)
    std::string first;  // ParseFirst (Decoder)
  } cases[] = {
      {"", "unexpected end of JSON input", "EOF"},
      {" \n\t", "unexpected end of JSON input", "EOF"},
      {R"({"a":)", "unexpected end of JSON input", "unexpected EOF"},
      // Unmarshal ends the input with a blank, which a number cannot take.
      {"-", "invalid character ' ' in numeric literal", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element", "invalid character '2' after array element"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')", "unexpected EOF"},
      {R"("ab)", "unexpected end of JSON input", "unexpected EOF"},
      {R"("a\)", "invalid character ' ' in string escape code", "unexpected EOF"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", "invalid character 'x' in literal true (expecting 'e')"},
      {"1.", "invalid character ' ' after decimal point in numeric literal", "unexpected EOF"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal",
       "invalid character 'x' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal", "unexpected EOF"},
      {R"("\u12G4")", "invalid character 'G' in \\u hexadecimal character escape",
       "invalid character 'G' in \\u hexadecimal character escape"},
      {"{} x", "invalid character 'x' after top-level value", ""},  // the decoder stops after the value
      {"01", "invalid character '1' after top-level value", ""},
  };
  for (const auto& c : cases) {
    auto one = ParseOne(c.in);
    // Ends the test here, since error() may only be read from a result that holds no value.
    ASSERT_FALSE(one.has_value()) << c.in;
    EXPECT_EQ(one.error().message(), c.one) << c.in;
    auto first = ParseFirst(c.in);
    // An empty text in this column means that ParseFirst must succeed, not that its message is
    // empty.
    if (c.first.empty()) {
      EXPECT_TRUE(first.has_value()) << c.in;
    } else {
      ASSERT_FALSE(first.has_value()) << c.in;
      EXPECT_EQ(first.error().message(), c.first) << c.in;
    }
  }
}

// Go's reader takes 10,000 levels of arrays and objects and refuses the
// next one; so does this one, on the stack a Windows thread has, and the
// document it reads can be walked and dropped there too.
TEST(Parse, NestingUpToGosLimitOnASmallStack) {
  // arrays(3) is "[[[]]]", whose innermost level is empty, while objects(2) is {"a":{"a":1}},
  // whose innermost level holds a number. The walk below ends differently for the two.
  auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += R"({"a":)";
    return s + "1" + std::string(n, '}');
  };
  // The rows below spell out 10000 and 10001, so a changed limit has to fail here first and the
  // rows be moved with it.
  ASSERT_EQ(kMaxDepth, 10000);
  // Arrays and objects share one count: an array around 9999 objects is exactly 10000 levels and
  // is read, while around 10000 objects the last brace is level 10001 and is the character named
  // in the error.
  struct Case {
    std::string in;
    std::string error;  // empty: read
  } cases[] = {
      {arrays(10000), ""},
      {objects(10000), ""},
      {"[" + objects(9999) + "]", ""},
      {arrays(10001), "invalid character '[' exceeded max depth"},
      {objects(10001), "invalid character '{' exceeded max depth"},
      {"[" + objects(10000) + "]", "invalid character '{' exceeded max depth"},
      {arrays(1000000), "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    // Parsing, walking and the destruction of `got` all happen inside this lambda, so each of them
    // has to fit the small stack. A failed ASSERT returns from the lambda only; the loop goes on
    // with the next case.
    testkit::RunOnSmallStack([&] {
      for (auto* parse : {&ParseOne, &ParseFirst}) {
        auto got = parse(c.in);
        if (!c.error.empty()) {
          ASSERT_FALSE(got.has_value()) << c.in.size();
          EXPECT_EQ(got.error().message(), c.error);
          continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().message();
        // Walk to the innermost value, as a decoder would.
        const Value* v = &*got;
        int depth = 0;
        // Stops at an empty array or at the number 1. arrays(10000) takes 9999 steps, because its
        // innermost array is empty, and objects(10000) takes 10000; hence the bound of 9999 below.
        while (v->is_structured() && !v->empty()) {
          v = v->is_array() ? &v->front() : &(*v)["a"];
          ++depth;
        }
        EXPECT_GE(depth, 9999) << c.in.substr(0, 8);
      }
    });
  }
}

// Integers stay exact up to the limits of the signed and unsigned 64-bit types.
// 99999999999999999999 is above UINT64_MAX and becomes a float, as does 1e400, though no double
// can hold it; only its kind is checked.
TEST(Parse, NumbersKeepIntegersExact) {
  auto v = ParseOne("[9223372036854775807, 18446744073709551615, -9223372036854775808, 1.5, 1e400, 99999999999999999999]");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ((*v)[0].get<std::int64_t>(), INT64_MAX);
  EXPECT_EQ((*v)[1].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ((*v)[2].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE((*v)[3].is_number_float());
  EXPECT_TRUE((*v)[4].is_number_float());
  EXPECT_TRUE((*v)[5].is_number_float());
}

// The name starts as "unset" so that a case can tell a field left alone from one that was stored.
struct TLS {
  bool skipVerify = false;
  std::string name = "unset";
  std::int8_t level = 0;
};

// Each field is bound by reference to a member of `t`, so decoding writes there directly.
// "config.TLS" names the record when the whole value has the wrong type; "TLS" is the prefix used
// for a single field. Mismatches end up in st.saved, while the returned Error stays empty.
Error DecodeTLS(const Value& v, TLS& t, State& st) {
  return DecodeObject(v, "config.TLS",
                      {Bool("skipVerify", t.skipVerify, "TLS"), Str("name", t.name, "TLS"),
                       Integer("level", t.level, "TLS", "int8")},
                      st);
}

// Names match without regard to case, by Unicode folding and not just ASCII: U+017F folds to s and
// U+212A to k, so the third case still reaches skipVerify.
TEST(DecodeObject, MatchesMembersLikeGo) {
  struct Case {
    const char* name;
    std::string in;
    bool skipVerify;
    std::string tlsName;
    int level;
  } cases[] = {
      {"exact names", R"({"skipVerify":true,"name":"n","level":-3})", true, "n", -3},
      {"case folded", R"({"SKIPVERIFY":true,"Name":"n","LEVEL":4})", true, "n", 4},
      {"long s and kelvin sign fold", "{\"\xC5\xBF\xE2\x84\xAAipVerify\":true}", true, "unset", 0},
      {"every matching member is stored in order", R"({"name":"exact","NAME":"folded"})", false, "folded", 0},
      {"later duplicate wins", R"({"name":"a","name":"b"})", false, "b", 0},
      {"null leaves the field", R"({"name":null})", false, "unset", 0},
      {"unknown members ignored", R"({"other":[1,{"x":2}],"name":"n"})", false, "n", 0},
      {"null record", "null", false, "unset", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = ParseOne(c.in);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    TLS t;
    // A new State for each case, since a saved mismatch would otherwise carry over into the next
    // one.
    State st;
    EXPECT_FALSE(DecodeTLS(*v, t, st));
    EXPECT_FALSE(st.saved) << st.saved.message();
    EXPECT_EQ(t.skipVerify, c.skipVerify);
    EXPECT_EQ(t.name, c.tlsName);
    EXPECT_EQ(t.level, c.level);
  }
}

// The two fields differ in case only. Were the exact match not tried first, "NAME" would fold onto
// the earlier field "name" and `upper` would stay empty.
TEST(DecodeObject, AnExactNameBeatsAFoldedOne) {
  std::string lower, upper;
  const std::vector<Field> fields = {Str("name", lower, "R"), Str("NAME", upper, "R")};
  State st;
  EXPECT_FALSE(DecodeObject(ParseOne(R"({"NAME":"u","Name":"folded","name":"l"})").value(), "R", fields, st));
  EXPECT_EQ(upper, "u");
  EXPECT_EQ(lower, "l");  // "Name" folded onto the first field, then "name" replaced it
}

// A number that does not fit an integer field is quoted in the message, be it fractional (1.5) or
// out of range (300 for int8); a number given to a string field is not. In the last case the error
// is about name, although skipVerify is listed first among the fields: the order of the document
// decides.
TEST(DecodeObject, TypeMismatchesUseGoTextsAndTheFirstWins) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"skipVerify":"yes"})", "json: cannot unmarshal string into Go struct field TLS.skipVerify of type bool"},
      {"[1]", "json: cannot unmarshal array into Go value of type config.TLS"},
      {R"({"name":{}})", "json: cannot unmarshal object into Go struct field TLS.name of type string"},
      {R"({"level":1.5})", "json: cannot unmarshal number 1.5 into Go struct field TLS.level of type int8"},
      {R"({"level":300})", "json: cannot unmarshal number 300 into Go struct field TLS.level of type int8"},
      {R"({"level":"1"})", "json: cannot unmarshal string into Go struct field TLS.level of type int8"},
      {R"({"name":1,"skipVerify":"x"})", "json: cannot unmarshal number into Go struct field TLS.name of type string"},
  };
  for (const auto& c : cases) {
    auto v = ParseOne(c.in);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    TLS t;
    State st;
    EXPECT_FALSE(DecodeTLS(*v, t, st));
    EXPECT_EQ(st.saved.message(), c.want) << c.in;
  }
  // Decoding goes on after a mismatch.
  auto v = ParseOne(R"({"skipVerify":"x","name":"kept"})");
  TLS t;
  State st;
  // The bad member stands first in the document, so name can only be stored if decoding carried on
  // past it.
  EXPECT_FALSE(DecodeTLS(*v, t, st));
  EXPECT_EQ(t.name, "kept");
}

// The control characters are given with their length, as the NUL would otherwise end the string.
// "a\xFF" and "b" are separate literals because b would be read as another hex digit. The lone
// 0xFF is not UTF-8 and is written as U+FFFD, while valid UTF-8 such as the é passes through
// unescaped.
TEST(AppendString, WritesLikeGoMarshal) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a>&\"\\", R"("\u003ca\u003e\u0026\"\\")"},
      {std::string("\x00\x1f\n", 3), R"("\u0000\u001f\n")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
    // Only checks that the output parses again. The text is not compared, since the replaced 0xFF
    // cannot come back.
    auto back = ParseOne(out);
    ASSERT_TRUE(back.has_value());
  }
}

}  // namespace
}  // namespace support::json

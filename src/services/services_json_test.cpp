/*
 * Pins the exact bytes EncodeServices writes and the values and error texts DecodeServices gives,
 * both measured against Go's encoding/json. Table-driven cases cover escaping, duplicate and
 * unknown members, case folding and malformed input, and a final round trip joins the two
 * functions. The rejected inputs are decoded on a small stack, so that deep nesting has to end in
 * an error and not in a stack overflow.
 */
#include "services/services_json.h"

#include <gtest/gtest.h>

#include "tests/support/small_stack.h"

namespace services {
namespace {

TEST(EncodeServices, MatchesGoMarshalIndent) {
  EXPECT_EQ(EncodeServices({}), "{}");
  // Byte order: upper case sorts before lower case.
  const EncryptedServices m{{"sales", {"c1", "k1"}}, {"B", {"c2", "k2"}}, {"a", {"", ""}}};
  EXPECT_EQ(EncodeServices(m),
            "{\n"
            "  \"B\": {\n    \"cfg\": \"c2\",\n    \"key\": \"k2\"\n  },\n"
            "  \"a\": {\n    \"cfg\": \"\",\n    \"key\": \"\"\n  },\n"
            "  \"sales\": {\n    \"cfg\": \"c1\",\n    \"key\": \"k1\"\n  }\n"
            "}");
}

TEST(EncodeServices, EscapesStringsLikeGo) {
  struct Case {
    // "in" holds raw bytes and "want" the complete JSON string with its quotes. The
    // control-character case passes a length of 4 because its leading NUL would otherwise end the
    // text; of its bytes only 0x7f is written unescaped. "a\xFF" and "b\xC3" are separate literals
    // since "b" would be read as another hex digit.
    std::string in, want;
  } cases[] = {
      {"plain/+=", R"("plain/+=")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xFF" "b\xC3", R"("a\ufffdb\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate: three bad bytes
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    // The same text serves as service name and as cfg, so one case covers the escaping of both map
    // names and values.
    EXPECT_EQ(EncodeServices({{c.in, {c.in, ""}}}),
              "{\n  " + c.want + ": {\n    \"cfg\": " + c.want + ",\n    \"key\": \"\"\n  }\n}")
        << c.want;
  }
}

TEST(DecodeServices, FollowsGoUnmarshal) {
  struct Case {
    // The two duplicate rules differ. A repeated service starts from a fresh record, so
    // {"cfg":"1","key":"2"} followed by {"cfg":"3"} ends as cfg "3" with an empty key. A repeated
    // member inside one entry replaces only that member, and a null leaves the earlier value in
    // place.
    std::string name, in;
    EncryptedServices want;
  } cases[] = {
      {"empty object", " {}\n", {}},
      {"null is an empty store", "null", {}},
      {"members", R"({"s":{"cfg":"c","key":"k"}})", {{"s", {"c", "k"}}}},
      {"member names fold case", R"({"s":{"CFG":"c","kEy":"k"}})", {{"s", {"c", "k"}}}},
      {"kelvin sign folds to k", "{\"s\":{\"cfg\":\"c\",\"\xE2\x84\xAA" "ey\":\"k\"}}", {{"s", {"c", "k"}}}},
      {"unknown members ignored", R"({"s":{"x":[1,{"y":null}],"cfg":"c","n":-1.5e3,"key":"k","b":true}})",
       {{"s", {"c", "k"}}}},
      {"later service wins whole", R"({"s":{"cfg":"1","key":"2"},"s":{"cfg":"3"}})", {{"s", {"3", ""}}}},
      {"later member wins", R"({"s":{"cfg":"1","Cfg":"2"}})", {{"s", {"2", ""}}}},
      {"null member keeps value", R"({"s":{"cfg":"1","CFG":null}})", {{"s", {"1", ""}}}},
      {"null entry is empty", R"({"s":null})", {{"s", {}}}},
      {"names are case-sensitive", R"({"s":{},"S":{}})", {{"s", {}}, {"S", {}}}},
      {"escapes", R"({"\u00e9\/":{"cfg":"\ud83d\ude00\n","key":"\ud800x\udc00"}})",
       {{"\xC3\xA9/", {"\xF0\x9F\x98\x80\n", "\xEF\xBF\xBDx\xEF\xBF\xBD"}}}},
      {"invalid utf-8 becomes U+FFFD", "{\"a\xFF\":{}}", {{"a\xEF\xBF\xBD", {}}}},
  };
  for (const auto& c : cases) {
    auto got = DecodeServices(c.in);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(DecodeServices, RejectsWhatGoRejects) {
  struct Case {
    // "want" needs to be only a part of the message. Syntax errors, type errors and the depth
    // limit all appear here, the last with 20000 nested arrays.
    std::string in, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"s":{"cfg":"c")", "unexpected end of JSON input"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{'s':1}", "invalid character '\\'' looking for beginning of object key string"},
      {R"({"s" {}})", "invalid character '{' after object key"},
      {R"({"s":{},})", "invalid character '}' looking for beginning of object key string"},
      {"{\"s\x01\":{}}", "invalid character '\\x01' in string literal"},
      {R"({"s\q":{}})", "invalid character 'q' in string escape code"},
      {R"({"s":nul})", "invalid character '}' in literal null (expecting 'l')"},
      {R"({"s":{"x":01}})", "invalid character '1' after object key:value pair"},
      {"[]", "json: cannot unmarshal array into Go value of type dbconf.Encrypted"},
      {R"("text")", "json: cannot unmarshal string into Go value of type dbconf.Encrypted"},
      {R"({"s":"x"})", "json: cannot unmarshal string into Go value of type dbconf.ConfigEncrypted"},
      {R"({"s":{"key":7}})", "json: cannot unmarshal number into Go struct field ConfigEncrypted.key of type string"},
      // The whole text is checked before a type error is reported.
      {R"({"s":{"key":7}} x)", "invalid character 'x' after top-level value"},
      {std::string(20000, '[') + std::string(20000, ']'), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    // On the stack a Windows thread has: nesting must not be able to crash it.
    decltype(DecodeServices(c.in)) got;
    // The result is assigned to a variable outside the lambda, so it can be checked after the
    // small stack is gone.
    testkit::RunOnSmallStack([&] { got = DecodeServices(c.in); });
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << c.in << " -> " << got.error().message();
  }
}

TEST(DecodeServices, ReadsBackWhatItWrites) {
  // The strings need each kind of escaping: HTML characters, a control byte, a quote, a backslash,
  // U+2028 and a tab. They are valid UTF-8, because invalid bytes would come back as U+FFFD and
  // not compare equal.
  const EncryptedServices m{{"b<&>", {"\x01\"\\\xE2\x80\xA8", "k"}}, {"\xC3\xA9", {"c", "\t"}}};
  auto got = DecodeServices(EncodeServices(m));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, m);
}

}  // namespace
}  // namespace services

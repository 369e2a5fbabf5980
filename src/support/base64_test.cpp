/*
 * Checks the encoder and decoder against fixed tables of text, covering round trips, skipped line
 * breaks and the exact byte offset named in each error. Expected values are literals, so a change
 * in the decoder's offset arithmetic shows up as a changed message.
 */
#include "support/base64.h"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  // The last entry passes its length because a view made from the bare literal would stop at the
  // NUL. Bytes fb ff bf split into 62, 63, 62, 63, giving "+/+/".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string_view("\xfb\xff\xbf\x00", 4), "+/+/AA=="},  // both ends of the alphabet
  };
  for (auto [plain, text] : cases) {
    EXPECT_EQ(Base64Encode(plain), text);
    auto d = Base64Decode(text);
    ASSERT_TRUE(d.has_value()) << text << ": " << d.error().message();
    EXPECT_EQ(*d, plain);
  }
  // 256 bytes are 85 full groups and one byte over, so the round trip also covers "==" padding.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(Base64Decode(Base64Encode(all)).value(), all);
}

TEST(Base64, SkipsLineBreaksAnywhere) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\n", ""},
      {"\r\n\r\n", ""},
      {"Zm9v\nYmFy\n", "foobar"},
      {"Z\rm\n9\r\nv", "foo"},
      {"Zg=\n=", "f"},
      {"Zg==\r\n", "f"},
      {"Zm8=\n", "fo"},
      // Trailing bits are not checked, as with Go's non-strict decoding.
      {"Zh==", "f"},
  };
  for (auto [text, plain] : cases) {
    auto d = Base64Decode(text);
    ASSERT_TRUE(d.has_value()) << text << ": " << d.error().message();
    EXPECT_EQ(*d, plain) << text;
  }
}

// Offsets as Go's StdEncoding.DecodeString reports them.
TEST(Base64, ReportsTheOffsetOfTheFault) {
  // For "AAAAAA=" the second group has two symbols and one "=", then the text ends, so the offset
  // is the length, 7. For "YWJj\nZ" the end is 6 less one symbol read, giving 5.
  const std::pair<std::string_view, int> cases[] = {
      {"!!!!", 0},
      {"====", 0},
      {"x===", 1},
      {"=AAA", 0},
      {"A=AA", 1},
      {"AA=A", 2},
      {"AA==A", 4},
      {"AAA=AAAA", 4},
      {"AAAAA", 4},
      {"AAAAAA", 4},
      {"A", 0},
      {"YW", 0},
      {"YWJ", 0},
      {"A=", 1},
      {"A==", 1},
      {"AA=", 3},
      {"YW=", 3},
      {"YWJj=", 4},
      {"AA=\n", 4},
      {"AAAAAA=", 7},
      {"YWJjZA=====", 8},
      {"A!\n", 1},
      {"A=\n", 1},
      {"YWJj\nZ", 5},
      {"YW\nJ", 1},  // Go counts back symbols only, not the skipped break
      {"YWJj ", 4},
      {"YWJj-_==", 4},
      {"Zm9v\x80", 4},
  };
  for (auto [text, offset] : cases) {
    auto d = Base64Decode(text);
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error().message(), "illegal base64 data at input byte " + std::to_string(offset))
        << text;
  }
}

}  // namespace
}  // namespace support

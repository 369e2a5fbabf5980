/*
 * Tests ConfigParser with its two deciphers replaced by recording fakes, so that the decoding
 * steps and the JSON handling can be driven without real cryptography. Decrypt hands the stored
 * key text to the RSA side, decodes the Base64 answer into the AES key, and gives the AES side
 * that key with the decoded configuration. Parse goes on to turn the plaintext into
 * ConnectionSettings and checks the required fields. One test plugs in the real AES decipher to
 * pin the length limits; the others build a Fixture and may script rsa.answer first.
 */
#include "services/parser.h"

#include <gtest/gtest.h>

#include "encryption/aes_cfb.h"
#include "encryption/agent_rsa.h"
#include "support/base64.h"
#include "tests/support/small_stack.h"

namespace services {
namespace {

// Stands in for the agent: answers every key with a scripted result.
class ScriptedRsa final : public encryption::Decipher {
 public:
  support::Result<std::string> Decrypt(std::string_view key, std::string_view data) override {
    keyArg = key;
    dataArg = data;
    ++calls;
    return answer;
  }
  // Holds either a text or an error, so a test can script a failing decipher too.
  support::Result<std::string> answer;
  std::string keyArg, dataArg;
  int calls = 0;
};

// Plaintext = ciphertext, so that the JSON handling can be driven directly.
class PlainAes final : public encryption::Decipher {
 public:
  support::Result<std::string> Decrypt(std::string_view key, std::string_view data) override {
    keyArg = key;
    ++calls;
    return std::string(data);
  }
  std::string keyArg;
  int calls = 0;
};

// 32 bytes is the AES-256 key length, so the real cipher accepts this key as well.
const std::string kAesKey(32, 'K');

struct Fixture {
  // Both deciphers are declared before the parser, so they exist when it is built and outlive it.
  // Changing rsa.answer afterwards still takes effect.
  ScriptedRsa rsa;
  PlainAes aes;
  ConfigParser parser{aes, rsa};
  // Base64, because the parser decodes the RSA answer before using it as the AES key.
  Fixture() { rsa.answer = support::Base64Encode(kAesKey); }
};

TEST(ConfigParser, DecryptHasTheKeyDecipheredThenDecryptsTheConfiguration) {
  Fixture f;
  auto r = f.parser.Decrypt("stored-key-text", support::Base64Encode("{\"a\":1}"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "{\"a\":1}");
  EXPECT_EQ(f.rsa.keyArg, "");
  EXPECT_EQ(f.rsa.dataArg, "stored-key-text");
  EXPECT_EQ(f.aes.keyArg, kAesKey);
}

TEST(ConfigParser, DecryptPassesEachStepsErrorOnUnchanged) {
  {
    Fixture f;
    f.rsa.answer = support::Fail(encryption::ErrDecryption);
    EXPECT_TRUE(f.parser.Decrypt("k", "AAAA").error().Is(encryption::ErrDecryption));
    EXPECT_TRUE(f.parser.Parse("k", "AAAA").error().Is(encryption::ErrDecryption));
  }
  {
    Fixture f;
    // The letters "not" are legal, so the space at offset 3 is the first illegal byte. AES must
    // not be reached with a bad key.
    f.rsa.answer = "not base64!";
    auto r = f.parser.Decrypt("k", "AAAA");
    EXPECT_EQ(r.error().message(), "illegal base64 data at input byte 3");
    EXPECT_EQ(f.aes.calls, 0);
  }
  {
    Fixture f;
    // "AAAA" is a complete Base64 group, which makes the "=" at offset 4 surplus.
    auto r = f.parser.Decrypt("k", "AAAA=");
    EXPECT_EQ(r.error().message(), "illegal base64 data at input byte 4");
    EXPECT_EQ(f.aes.calls, 0);
  }
}

TEST(ConfigParser, ShortConfigurationsWithRealAes) {
  ScriptedRsa rsa;
  rsa.answer = support::Base64Encode(kAesKey);
  encryption::AesCfbDecipher aes;
  ConfigParser parser(aes, rsa);
  // One byte less than the 16-byte IV that has to lead the ciphertext.
  EXPECT_EQ(parser.Decrypt("k", support::Base64Encode(std::string(15, 'i'))).error().message(),
            "cipher text too short");
  // An IV with nothing after it decrypts to an empty text without error; only Parse then fails,
  // because empty text is not a JSON value.
  auto empty = parser.Decrypt("k", support::Base64Encode(std::string(16, 'i')));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(parser.Parse("k", support::Base64Encode(std::string(16, 'i'))).error().message(),
            "unexpected end of JSON input");

  // "short key" decodes to 9 bytes, which is no AES key size. The 32-byte configuration is long
  // enough not to fail first.
  rsa.answer = support::Base64Encode("short key");
  EXPECT_EQ(parser.Decrypt("k", support::Base64Encode(std::string(32, 'i'))).error().message(),
            "crypto/aes: invalid key size 9");
}

TEST(ConfigParser, ParseDecodesMembersCaseInsensitivelyAndIgnoresOthers) {
  Fixture f;
  auto r = f.parser.Parse(
      "k", support::Base64Encode(R"({"DBType":"postgres","SERVER":"db.local","port":"5432",)"
                                 R"("User":"app","password":" ","db":"sales","extra":[1,{}]})"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Type, "postgres");
  EXPECT_EQ(r->Server, "db.local");
  EXPECT_EQ(r->Port, "5432");
  EXPECT_EQ(r->User, "app");
  EXPECT_EQ(r->Password, " ");  // blanks are a value
  EXPECT_EQ(r->DBName, "sales");
}

TEST(ConfigParser, ParseFailures) {
  auto line = [](std::string_view field) {
    return fmt::format("Key: 'Config.{0}' Error:Field validation for '{0}' failed on the "
                       "'required' tag",
                       field);
  };
  // Several failing fields are reported in one message, one line each, in the order Type to
  // DBName; an empty string counts as missing. In the last case the first object takes bytes 1 to
  // 14 and the space is byte 15, so the second "{" is byte 16, counted from one.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"dbtype":"mysql","server":"s","port":3306,"user":"u","password":"p","db":"d"})",
       "json: cannot unmarshal number into Go struct field Config.port of type string"},
      {R"({"dbtype":"mysql","server":"s","port":"","user":"u","password":"p","db":"d"})",
       "invalid input data: " + line("Port")},
      {R"({"dbtype":"mysql","server":"s","port":"1","db":"d"})",
       "invalid input data: " + line("User") + "\n" + line("Password")},
      {R"({})", "invalid input data: " + line("Type") + "\n" + line("Server") + "\n" +
                    line("Port") + "\n" + line("User") + "\n" + line("Password") + "\n" +
                    line("DBName")},
      {R"([1])", "json: cannot unmarshal array into Go value of type Config"},
      {"", "unexpected end of JSON input"},
      {R"({"dbtype":"mysql")", "unexpected end of JSON input"},
      {R"({"dbtype":"x"} {})", "invalid JSON at byte offset 16"},
  };
  for (const auto& [plain, text] : cases) {
    Fixture f;
    auto r = f.parser.Parse("k", support::Base64Encode(plain));
    ASSERT_FALSE(r.has_value()) << plain;
    EXPECT_EQ(r.error().message(), text) << plain;
  }
}

TEST(ConfigParser, DecodeErrorsNeverQuoteTheSettings) {
  const std::string secret = "Pa55-w0rd-that-must-not-leak";
  // Each text breaks the JSON in or right after the secret: an unclosed string, a missing comma, a
  // raw control character, and a value without quotes.
  const std::string broken[] = {
      R"({"password":")" + secret,
      R"({"password":")" + secret + R"(" "user":"u"})",
      R"({"password":")" + secret + "\x01\"}",
      R"({"password":)" + secret + "}",
  };
  for (const auto& plain : broken) {
    Fixture f;
    auto r = f.parser.Parse("k", support::Base64Encode(plain));
    ASSERT_FALSE(r.has_value()) << plain;
    EXPECT_EQ(r.error().message().find("must-not"), std::string::npos) << r.error().message();
  }
}

TEST(ConfigParser, DeepNestingFailsCleanlyOnASmallStack) {
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  // The nesting is tried as the whole document and as the value of a string member. Both must end
  // in the ordinary type error.
  const std::string docs[] = {deep, R"({"dbtype":"mysql","password":)" + deep + "}"};
  for (const auto& plain : docs) {
    Fixture f;
    // Declared outside the lambda so that the result outlasts the call on the small stack.
    support::Result<ConnectionSettings> r;
    testkit::RunOnSmallStack([&] { r = f.parser.Parse("k", support::Base64Encode(plain)); });
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("cannot unmarshal array"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace services

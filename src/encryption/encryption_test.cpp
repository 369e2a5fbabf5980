#include <gtest/gtest.h>

#include <string>

#include "encryption/aes_cfb.h"
#include "encryption/agent_rsa.h"
#include "tests/support/hex.h"

namespace encryption {
namespace {

using testkit::FromHex;

// NIST SP 800-38A, F.3.13 to F.3.18 (CFB128 decryption).
TEST(Aes256, DecryptsTheNistCfb128Vectors) {
  const std::string iv = FromHex("000102030405060708090a0b0c0d0e0f");
  const std::string plain = FromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
       "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"
       "2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
       "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
  };
  AesCfbDecipher aes;
  for (auto [key, cipherHex] : cases) {
    const std::string text = FromHex(cipherHex);
    auto r = aes.Decrypt(FromHex(key), iv + text);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, plain) << key;
    // No padding: a cut ciphertext gives the same prefix of the plaintext.
    r = aes.Decrypt(FromHex(key), iv + text.substr(0, 21));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, plain.substr(0, 21));
  }
}

TEST(Aes256, RefusesBadKeysAndShortData) {
  AesCfbDecipher aes;
  const std::string key(32, 'k');
  // Mostly sizes next to a valid one, plus both extremes. The 32 bytes of data are long enough, so
  // only the key can be at fault.
  for (std::size_t n : {0, 1, 15, 17, 31, 33, 64}) {
    auto r = aes.Decrypt(std::string(n, 'k'), std::string(32, 'd'));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "crypto/aes: invalid key size " + std::to_string(n));
  }
  // One byte short of a full IV.
  auto r = aes.Decrypt(key, std::string(15, 'd'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cipher text too short");
  // The key is checked first, as AES is set up before the data is looked at.
  r = aes.Decrypt("short", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "crypto/aes: invalid key size 5");

  // The shortest data accepted: an IV with no ciphertext gives an empty plaintext.
  r = aes.Decrypt(key, std::string(16, 'i'));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "");
}

protocol::Response Answer(int status, std::optional<std::string> body) {
  protocol::Response r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

TEST(Parse, JudgesTheDecipherAnswer) {
  auto ok = ParseDecipherResponse(Answer(200, "a2V5"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "a2V5");
  EXPECT_EQ(ParseDecipherResponse(Answer(200, std::nullopt)).value(), "");

  auto denied = ParseDecipherResponse(Answer(500, "crypto/rsa: decryption error"));
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(denied.error().Is(encryption::ErrDecryption));

  const std::pair<protocol::Response, std::string_view> failures[] = {
      {Answer(500, "crypto/rsa: decryption error\n"),
       "received 500 status-code from agent-core decipher service: crypto/rsa: decryption "
       "error\n"},
      {Answer(500, "boom"), "received 500 status-code from agent-core decipher service: boom"},
      {Answer(404, std::nullopt), "received 404 status-code from agent-core decipher service: "},
      {Answer(400, "crypto/rsa: decryption error"),
       "received 400 status-code from agent-core decipher service: crypto/rsa: decryption "
       "error"},
  };
  for (const auto& [response, text] : failures) {
    auto r = ParseDecipherResponse(response);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error(), encryption::ErrDecryption);
    EXPECT_EQ(r.error().message(), text);
  }
}

// Gives back whatever answer holds and keeps the last path and body as its own strings, so a test
// can read them after the call.
class ScriptedPipe final : public agent::DecipherClient {
 public:
  support::Result<protocol::Response> SendAndRecv(std::string_view path,
                                                  std::string_view body) override {
    path_ = path;
    body_ = body;
    return answer;
  }
  support::Result<protocol::Response> answer;
  std::string path_, body_;
};

TEST(Rsa2048, SendsTheKeyTextToDataAndParsesTheAnswer) {
  ScriptedPipe pipe;
  pipe.answer = Answer(200, "QUVT");
  AgentRsaDecipher rsa(pipe);
  auto r = rsa.Decrypt("", "c3RvcmVkIGtleQ==");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "QUVT");
  EXPECT_EQ(pipe.path_, "/data");
  EXPECT_EQ(pipe.body_, "c3RvcmVkIGtleQ==");

  pipe.answer = Answer(500, "crypto/rsa: decryption error");
  EXPECT_TRUE(rsa.Decrypt("", "k").error().Is(encryption::ErrDecryption));

  const auto dialError = support::Error::New("open x: No such file or directory");
  pipe.answer = support::Fail(dialError);
  EXPECT_EQ(rsa.Decrypt("", "k").error(), dialError);
}

}  // namespace
}  // namespace encryption

// The services file and the stored settings over arbitrary bytes:
//  - the file's decoder (what the store reads), which must read back what it
//    writes for anything it accepted;
//  - the settings parser with the real AES-CFB decipher: the input is the
//    plaintext settings JSON, sealed here with a known key that a stand-in
//    for the agent hands back; and the input as the stored cfg text itself.

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>

#include "encryption/aes_cfb.h"
#include "fuzz/check.h"
#include "services/parser.h"
#include "services/services_json.h"
#include "support/base64.h"

namespace {

const std::string kAesKey(32, 'K');
const std::string kIV(16, 'I');

// Answers every key as the agent would for the key above.
class KnownKey final : public encryption::Decipher {
 public:
  support::Result<std::string> Decrypt(std::string_view, std::string_view) override {
    return support::Base64Encode(kAesKey);
  }
};

// Base64 of IV + AES-256-CFB128 ciphertext, the stored cfg form.
std::string Seal(std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out = kIV;
  out.resize(kIV.size() + plain.size());
  int n = 0;
  const auto* key = reinterpret_cast<const unsigned char*>(kAesKey.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(kIV.data());
  FUZZ_CHECK(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr, key, iv) == 1, "cipher set up");
  FUZZ_CHECK(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + kIV.size()), &n,
                               reinterpret_cast<const unsigned char*>(plain.data()),
                               static_cast<int>(plain.size())) == 1,
             "encryption");
  return support::Base64Encode(out);
}

bool Complete(const services::ConnectionSettings& c) {
  return !c.Type.empty() && !c.Server.empty() && !c.Port.empty() && !c.User.empty() && !c.Password.empty() &&
         !c.DBName.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);

  if (auto m = services::DecodeServices(input)) {
    const std::string text = services::EncodeServices(*m);
    auto again = services::DecodeServices(text);
    FUZZ_CHECK(again.has_value(), "the written file reads back");
    FUZZ_CHECK(*again == *m, "the written file holds what was read");
  }

  KnownKey rsa;
  encryption::AesCfbDecipher aes;
  services::ConfigParser parser(aes, rsa);
  if (auto plain = parser.Decrypt("stored key", Seal(input))) {
    FUZZ_CHECK(*plain == input, "the sealed settings decrypt to themselves");
  }
  if (auto settings = parser.Parse("stored key", Seal(input))) {
    FUZZ_CHECK(Complete(*settings), "parsed settings have every member");
  }
  if (auto settings = parser.Parse("stored key", input)) {
    FUZZ_CHECK(Complete(*settings), "parsed settings have every member");
  }
  return 0;
}

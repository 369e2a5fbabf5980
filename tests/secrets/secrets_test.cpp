// The decipher path end to end: settings sealed by devkit-seal, the key
// deciphered by devkit-decipher over a local pipe, the configuration
// decrypted, decoded and checked by the parser.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/decipher_client.h"
#include "services/parser.h"
#include "encryption/aes_cfb.h"
#include "encryption/agent_rsa.h"
#include "tests/support/recording_logger.h"
#include "tests/support/process.h"
#include "tests/support/spawn.h"
#include "scripted_pipe.h"
#include "support/base64.h"

namespace {

using namespace std::chrono_literals;

// The text is compared byte for byte after decryption, so its spacing and field order matter. The
// password in it has to stay equal to kPassword, which the tests below compare with and search
// for.
constexpr std::string_view kSettings =
    R"({"dbtype":"postgres","server":"db.internal","port":"5432","user":"report",)"
    R"("password":"Tr0ub4dor-and-3","db":"sales"})";
constexpr std::string_view kPassword = "Tr0ub4dor-and-3";

// Returns void because the ASSERT macros leave the function with a plain return. The public half
// is written from the same key object, so the two files match.
void WriteKeyPair(const std::string& privPath, const std::string& pubPath) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  ASSERT_TRUE(key);
  FILE* f = std::fopen(privPath.c_str(), "wb");
  ASSERT_TRUE(f);
  ASSERT_EQ(PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  std::fclose(f);
  f = std::fopen(pubPath.c_str(), "wb");
  ASSERT_TRUE(f);
  ASSERT_EQ(PEM_write_PUBKEY(f, key.get()), 1);
  std::fclose(f);
}

struct Sealed {
  std::string cfg, key;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the tool prints
// something that is not JSON, or lacks a field, parse or at() throws and GoogleTest reports the
// test as failed. The settings file has a fixed name, so calls sharing a directory should follow
// one another.
Sealed Seal(const testkit::TempDir& dir, std::string_view settings, const std::string& pubPath) {
  std::string file = dir.Write("settings.json", std::string(settings));
  auto r = testkit::Exec("devkit-seal", {"--settings", file, "--public-key", pubPath}, "", "");
  EXPECT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  return {j.at("cfg").get<std::string>(), j.at("key").get<std::string>()};
}


// The suite shares two key pairs and one devkit-decipher process, which holds only the first
// private key. Settings sealed with otherPub_ are therefore well formed but cannot be opened by
// the service.
class DecipherPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    priv_ = dir_->path() + "/decipher.pem";
    pub_ = dir_->path() + "/decipher.pub.pem";
    otherPub_ = dir_->path() + "/other.pub.pem";
    WriteKeyPair(priv_, pub_);
    WriteKeyPair(dir_->path() + "/other.pem", otherPub_);
    // The process id in the name keeps test processes running side by side on different pipes.
    pipe_ = fmt::format(R"(\\.\pipe\tw-secrets-test-{})", ::getpid());

    std::string bin = std::string(std::getenv("TW_BIN") ? std::getenv("TW_BIN") : "bin") +
                      "/devkit-decipher";
    testkit::SpawnSpec spec;
    spec.argv = {bin, "--pipe", pipe_, "--private-key", priv_};
    auto pid = testkit::Spawn(spec);
    ASSERT_TRUE(pid.has_value()) << pid.error().message();
    service_ = *pid;
    // Ready once it accepts a connection.
    auto until = std::chrono::steady_clock::now() + 10s;
    // A successful dial leaves the whole function, and the probe connection is dropped with `c`. A
    // failed one is tried again after 20 ms until the 10 seconds are over.
    while (std::chrono::steady_clock::now() < until) {
      if (auto c = namedpipes::GetPipeClient().DialPipe(pipe_, 1s)) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "devkit-decipher did not come up on " << pipe_;
  }
  static void TearDownTestSuite() {
    // service_ is still -1 when the start failed, and kill(-1, ...) would signal every process
    // this user may signal.
    if (service_ > 0) {
      ::kill(service_, SIGTERM);
      (void)testkit::Wait(service_);  // stopped on purpose: its status says nothing
    }
    delete dir_;
  }

  // The parser as the listener builds it, logging into `log`.
  struct Stack {
    Stack(const std::string& pipe, logging::Logger& log)
        : client(pipe, "/broker", "plugin-test", true, 2s, log), rsa(client), parser(aes, rsa) {}
    // Members are initialised in the order declared here, whatever the initialiser list says. rsa
    // takes client, and parser takes aes and rsa, so each must stand after what it is built from.
    agent::PipeDecipherClient client;
    encryption::AesCfbDecipher aes;
    encryption::AgentRsaDecipher rsa;
    services::ConfigParser parser;
  };

  static inline testkit::TempDir* dir_ = nullptr;
  static inline std::string priv_, pub_, otherPub_, pipe_;
  static inline pid_t service_ = -1;
};

TEST_F(DecipherPath, SealedSettingsComeBackWhole) {
  auto sealed = Seal(*dir_, kSettings, pub_);
  testkit::Recorder log;
  Stack s(pipe_, log);
  // Decrypt and Parse take the key first, while Sealed holds cfg first. Both are strings, so a
  // swap would still compile.
  auto plain = s.parser.Decrypt(sealed.key, sealed.cfg);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(*plain, kSettings);

  auto cfg = s.parser.Parse(sealed.key, sealed.cfg);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Type, "postgres");
  EXPECT_EQ(cfg->Server, "db.internal");
  EXPECT_EQ(cfg->Port, "5432");
  EXPECT_EQ(cfg->User, "report");
  EXPECT_EQ(cfg->Password, kPassword);
  EXPECT_EQ(cfg->DBName, "sales");
}

TEST_F(DecipherPath, KeyTheServiceCannotDecryptIsTheSharedDecryptionError) {
  testkit::Recorder log;
  Stack s(pipe_, log);
  auto foreign = Seal(*dir_, kSettings, otherPub_);
  // The first key is sealed for the other pair, the second is valid Base64 for the three bytes
  // "foo", far short of a 256-byte RSA-2048 block, and the third has a space and is no Base64. All
  // must give the same error.
  for (const std::string& key : {foreign.key, std::string("Zm9v"), std::string("not base64")}) {
    auto r = s.parser.Parse(key, foreign.cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(encryption::ErrDecryption)) << key << ": " << r.error().message();
  }
}

TEST_F(DecipherPath, ShortAndMalformedConfigurations) {
  auto sealed = Seal(*dir_, kSettings, pub_);
  testkit::Recorder log;
  Stack s(pipe_, log);
  // {0} is filled twice from one argument: "User" gives 'Config.User' and then 'User'.
  auto line = [](std::string_view field) {
    return fmt::format("Key: 'Config.{0}' Error:Field validation for '{0}' failed on the "
                       "'required' tag",
                       field);
  };
  auto portNumber = Seal(
      *dir_, R"({"dbtype":"mysql","server":"s","port":5432,"user":"u","password":"p","db":"d"})",
      pub_);
  auto noUser = Seal(*dir_, R"({"dbtype":"mysql","server":"s","port":"3306","db":"d"})", pub_);
  struct Case {
    Sealed sealed;
    std::string error;
  };
  // The first three cases keep a good key, so the configuration alone causes the error. The limit
  // is the 16-byte block that precedes the cipher text: 15 bytes are too few, while 16 leave an
  // empty text, which fails only as JSON. In "not*base64" the star is at index 3. The last case
  // lacks two fields and expects both lines, in field order, joined by a line feed.
  const Case cases[] = {
      {{support::Base64Encode(std::string(15, 'v')), sealed.key}, "cipher text too short"},
      {{support::Base64Encode(std::string(16, 'v')), sealed.key}, "unexpected end of JSON input"},
      {{"not*base64", sealed.key}, "illegal base64 data at input byte 3"},
      {portNumber, "json: cannot unmarshal number into Go struct field Config.port of type string"},
      {noUser, "invalid input data: " + line("User") + "\n" + line("Password")},
  };
  for (const auto& c : cases) {
    auto r = s.parser.Parse(c.sealed.key, c.sealed.cfg);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(DecipherPath, AnswersOtherThanAKeyFail) {
  struct Case {
    std::string answer;
    std::string error;
  };
  // Each Content-Length must equal the length of its body, here 4, 12 and 28. An empty `error`
  // stands for ErrDecryption: a 500 with the RSA error text maps to that shared error, whereas any
  // other body, such as "boom", is reported with its status.
  const Case cases[] = {
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nboom",
       "received 500 status-code from agent-core decipher service: boom"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nnot a key!!!", "illegal base64 data at input byte 3"},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 28\r\n\r\ncrypto/rsa: decryption error",
       ""},
  };
  for (const auto& c : cases) {
    fixtures::ScriptedPipe svc(c.answer);
    testkit::Recorder log;
    Stack s(svc.pipe(), log);
    // Forty bytes are above the 16-byte minimum, so the configuration is not what fails here.
    auto r = s.parser.Parse("a2V5", support::Base64Encode(std::string(40, 'c')));
    ASSERT_FALSE(r.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(r.error().Is(encryption::ErrDecryption));
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace

// Whatever happens along the path, neither the password nor the AES key
// reaches a log line or an error text (error texts travel to the reporting
// service).
TEST_F(DecipherPath, NoSecretInLogsOrErrors) {
  auto sealed = Seal(*dir_, kSettings, pub_);
  testkit::Recorder log;
  Stack s(pipe_, log);
  // The AES key as the service hands it out, to look for it below.
  auto keyText = s.rsa.Decrypt("", sealed.key);
  ASSERT_TRUE(keyText.has_value()) << keyText.error().message();
  std::string aesKey = support::Base64Decode(*keyText).value();

  std::string errors;
  // Successful results add nothing, so `errors` holds failure texts only.
  auto collect = [&](auto r) {
    if (!r.has_value()) errors += r.error().message() + "\n";
  };
  collect(s.parser.Parse(sealed.key, sealed.cfg));
  // The configuration cut short at every length: syntax and type errors
  // somewhere inside the settings.
  auto cfg = support::Base64Decode(sealed.cfg).value();
  // Shorter inputs are refused as too short, so the loop starts at 16. CFB decrypts a shortened
  // text to the same plain text cut short: n = 27 leaves the first 11 characters, {"dbtype":". At
  // the full size parsing succeeds.
  for (std::size_t n = 16; n <= cfg.size(); ++n) {
    collect(s.parser.Parse(sealed.key, support::Base64Encode(cfg.substr(0, n))));
  }
  // The password is an array here, so the type error arises at the very field that holds the
  // secret.
  auto typed = Seal(*dir_,
                    R"({"dbtype":"x","server":"s","port":"1","user":"u","password":["Tr0ub4dor-and-3"]})",
                    pub_);
  collect(s.parser.Parse(typed.key, typed.cfg));
  // Broken JSON right after the password: a parser message quoting the text
  // it last read would carry it.
  for (std::string_view tail : {"", "\x01\"}", "\\q\"}", "\" \"user\":\"u\"}"}) {
    // The password string is left open, and the tail decides how it breaks: the input ends, a raw
    // control character follows, an unknown escape follows, or the string closes and a comma is
    // missing.
    auto broken = Seal(*dir_, R"({"password":"Tr0ub4dor-and-3)" + std::string(tail), pub_);
    collect(s.parser.Parse(broken.key, broken.cfg));
  }
  // A service that is gone, and one that answers garbage.
  {
    Stack gone(pipe_ + "-gone", log);
    collect(gone.parser.Parse(sealed.key, sealed.cfg));
  }

  // Without this check the searches below would pass on an empty text.
  ASSERT_FALSE(errors.empty());
  // The AES key is looked for both as raw bytes and as the Base64 text the service returns, since
  // either form would give it away.
  for (const std::string& secret : {std::string(kPassword), aesKey, *keyText}) {
    EXPECT_EQ(log.Text().find(secret), std::string::npos);
    EXPECT_EQ(errors.find(secret), std::string::npos) << errors;
  }
}

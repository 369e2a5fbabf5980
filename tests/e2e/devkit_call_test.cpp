// devkit-call as the agent's stand-in: the request it writes, the plugin
// arguments it passes, how it shows the answer, and bad input refused before
// anything is started. A shell script stands in for the plugin here; the
// demo's ctest entries run it against the real one.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/base64.h"
#include "tests/support/process.h"

namespace {

using namespace testkit;
using ::testing::HasSubstr;

const char* kCall = "devkit-call";

constexpr std::string_view kConfig = R"({"PluginPath": {"sql": "/p/sql", "add_service": "/p/add",
  "read_log": "/p/log"}})";

// Records its arguments and standard input, then prints `answer`.
// ending: how the fake plugin ends after its answer (a shell command).
std::string FakePlugin(const std::string& answer, const std::string& ending = "exit 0") {
  return "#!/bin/sh\nprintf '%s\\n' \"$@\" > args.txt\ncat > stdin.txt\nprintf '" + answer + "'\n" + ending + "\n";
}

std::string RsaPublicKeyPem() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

struct Fixture {
  TempDir dir;
  std::string plugin;
  explicit Fixture(const std::string& answer = "HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\nSQL",
                   const std::string& ending = "exit 0") {
    dir.Write("cfg.json", std::string(kConfig));
    plugin = dir.Write("plugin.sh", FakePlugin(answer, ending));
    ::chmod(plugin.c_str(), 0755);
  }
  Result Call(std::vector<std::string> args) const {
    args.insert(args.end(), {"--config", "cfg.json", "--plugin", plugin});
    return Exec(kCall, args, "", dir.path());
  }
  bool Started() const { return std::filesystem::exists(dir.path() + "/args.txt"); }
  // The JSON payload inside the request the plugin read.
  nlohmann::json Payload() const {
    const std::string in = dir.Read("stdin.txt");
    auto body = support::Base64Decode(in.substr(in.find("\r\n\r\n") + 4));
    return body ? nlohmann::json::parse(*body) : nlohmann::json();
  }
};

TEST(DevkitCall, BadInputIsOneLineAndStatus2BeforeThePluginStarts) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"frobnicate"}, "unknown action \"frobnicate\"; one of: sql, test_new_connection"},
      {{"add_service", "--service", "s"}, "add_service needs --settings FILE --public-key FILE"},
      {{"add_service", "--service", "s", "--settings", "settings.json"}, "add_service needs --settings"},
      {{"add_service", "--service", "s", "--settings", "settings.json", "--public-key", "missing.pem"},
       "--public-key: open missing.pem: No such file or directory"},
      {{"add_service", "--service", "s", "--settings", "settings.json", "--public-key", "settings.json"},
       "--public-key: settings.json: no RSA public key found"},
      {{"add_service", "--service", "s", "--settings", "missing.json", "--public-key", "pub.pem"},
       "--settings: open missing.json: No such file or directory"},
      {{"add_service", "--service", "s", "--sealed", "settings.json"}, "--sealed: settings.json is not a"},
      {{"sql", "--service", "s"}, "sql needs --sql"},
      {{"add_service", "--settings", "settings.json", "--public-key", "pub.pem"}, "add_service needs --service"},
      {{"read_services"}, "has no pluginPath.read_services"},
      {{"read_log", "--count", "-1"}, "--count must be 0 or more"},
      {{"read_log", "--count", "many"}, "--count"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.dir.Write("settings.json", R"({"dbtype":"postgres"})");
    f.dir.Write("pub.pem", RsaPublicKeyPem());
    auto r = f.Call(c.args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 2) << what;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << what;
    EXPECT_TRUE(r.err.starts_with("devkit-call: ")) << what << r.err;
    EXPECT_EQ(std::ranges::count(r.err, '\n'), 1) << what << r.err;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_FALSE(f.Started()) << what;
  }
  // Without a configuration there is nothing to call either.
  TempDir dir;
  auto r = Exec(kCall, {"read_log"}, "", dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("--config is required"));
  r = Exec(kCall, {"read_log", "--config", "nowhere.json"}, "", dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "devkit-call: --config: open nowhere.json: No such file or directory\n");
}

TEST(DevkitCall, WritesTheAgentsRequestAndArguments) {
  Fixture f;
  auto r = f.Call({"sql", "--service", "pg", "--sql", "SELECT 'ü'", "--session", "10.0.0.1_tx7",
                   "--request-id", "r42", "--pipe", R"(\\.\pipe\p1)"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(f.dir.Read("args.txt"), "cfg.json\nplugin.log\n\\\\.\\pipe\\p1\n");
  const std::string in = f.dir.Read("stdin.txt");
  const std::string body = support::Base64Encode(R"({"service":"pg","sessionID":"10.0.0.1_tx7","sql":"SELECT 'ü'"})");
  EXPECT_EQ(in, "POST /p/sql HTTP/1.1\r\nHost: agent\r\nX-Request-Id: r42\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(DevkitCall, SealsPlainSettingsOrTakesASealedPair) {
  Fixture f;
  const std::string settings = R"({"dbtype":"postgres","server":"h","port":"1","user":"u","password":"p","db":"d"})";
  f.dir.Write("settings.json", settings);
  f.dir.Write("pub.pem", RsaPublicKeyPem());
  auto r = f.Call({"add_service", "--service", "pg", "--settings", "settings.json", "--public-key", "pub.pem"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto p = f.Payload();
  auto cfg = support::Base64Decode(p["config"].get<std::string>());
  auto key = support::Base64Decode(p["key"].get<std::string>());
  ASSERT_TRUE(cfg && key);
  EXPECT_EQ(cfg->size(), 16 + settings.size());  // IV + CFB ciphertext of the same length
  EXPECT_EQ(cfg->find("postgres"), std::string::npos);
  EXPECT_EQ(key->size(), 256u);  // one RSA-2048 block
  // The readable answer shortens the sealed members instead of printing them.
  EXPECT_THAT(r.out, HasSubstr(R"("config":")" + p["config"].get<std::string>().substr(0, 16) + "...("));

  f.dir.Write("sealed.json", R"({"cfg": "Y2ZnCg==", "key": "a2V5Cg=="})");
  r = f.Call({"add_service", "--service", "pg", "--sealed", "sealed.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(f.Payload(), nlohmann::json::parse(
                             R"({"service":"pg","config":"Y2ZnCg==","key":"a2V5Cg==","sessionID":"127.0.0.1_devkit-call"})"));
}

TEST(DevkitCall, ShowsTheAnswerReadablyOrRaw) {
  // A chunked 400 answer with a line feed in its body: decoded, quoted, status 1.
  const std::string answer =
      "HTTP/1.1 400 Bad Request\\r\\nContent-Type: text/plain\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n"
      "4\\r\\nbad\\n\\r\\n5\\r\\ninput\\r\\n0\\r\\n\\r\\n";
  Fixture f(answer);
  auto r = f.Call({"read_log", "--count", "3", "--raw"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
            "4\r\nbad\n\r\n5\r\ninput\r\n0\r\n\r\n");
  EXPECT_EQ(f.Payload(), nlohmann::json::parse(R"({"count":3,"sessionID":"127.0.0.1_devkit-call"})"));

  r = f.Call({"read_log"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "request:  POST /p/log (X-Request-Id: devkit-call-1)\n"
            "payload:  {\"count\":0,\"sessionID\":\"127.0.0.1_devkit-call\"}\n"
            "status:   400 Bad Request\n"
            "headers:  Content-Type: text/plain\n"
            "          Transfer-Encoding: chunked\n"
            "body:     \"bad\\ninput\"\n");

  // No answer, or text that is not one, is a failure too.
  Fixture silent("");
  r = silent.Call({"read_log"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("\noutput:   none\n"));
  Fixture text("Error while load configuration: bad\\n");
  r = text.Call({"read_log"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("\noutput:   \"Error while load configuration: bad\\n\" (not an HTTP answer)\n"));
  // A broken head is no answer either; the tool itself still ends normally.
  Fixture badLength("HTTP/1.1 200 OK\\r\\nContent-Length: three\\r\\n\\r\\nSQL");
  r = badLength.Call({"read_log"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.out, HasSubstr(" (not an HTTP answer)\n"));
}

// The plugin must end with status 0 on every path: a complete 200 answer
// from a plugin that then ended otherwise is status 3, and says why.
TEST(DevkitCall, PassesOnAPluginThatDidNotEndWithStatusZero) {
  struct Case {
    const char* ending;
    const char* why;
  } cases[] = {
      {"exit 5", "the plugin exited with status 5"},
      {"kill -KILL $$", "the plugin was killed by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    Fixture f("HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\nSQL", c.ending);
    auto r = f.Call({"read_log", "--raw"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nSQL");
    EXPECT_THAT(r.err, HasSubstr(c.why));
  }
}

}  // namespace

// One request through the plugin binary: the answer on standard output is
// byte-exact and there is exactly one.
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace e2e {
namespace {

const char* kPlugin = "tarnwell_agent_plugin";

std::string Config(const std::string& timeout) {
  return R"({"pluginPath": {"sql": "/tarnwell/sql"}, "serviceConfigFile": {"path": "svc.json"},
             "dbLog": {"logsDirPath": "q"}, "gRPCSettings": {"serverURL": "127.0.0.1:1", "maxChunkSizeKB": 64, "keepAlive": "10s"},
             "requestTimeout": {"duration": ")" +
         timeout + R"("}})";
}

TEST(Listener, UnknownPathGetsTheExact404) {
  TempDir dir;
  dir.Write("c.json", Config("30ms"));
  auto r = Exec(kPlugin, {"c.json", "x.log"},
                "POST /tarnwell/nowhere?x=1 HTTP/1.1\r\nHost: agent\r\nx-request-id: abc\r\nContent-Length: 4\r\n\r\ne30=",
                dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "HTTP/1.1 404 Not Found\r\n"
            "Connection: close\r\n"
            "Content-Type: text/plain\r\n"
            "Kestrom-Plugin-Broker-Path: /errors\r\n"
            "Kestrom-Plugin-Error-Code: invalid plugin path\r\n"
            "X-Request-Id: \r\n"
            "\r\n"
            "invalid plugin path");
}

TEST(Listener, EmptyInputGetsOne500) {
  TempDir dir;
  dir.Write("c.json", Config("30ms"));
  auto r = Exec(kPlugin, {"c.json"}, "", dir.path());
  EXPECT_EQ(r.out,
            "HTTP/1.1 500 Internal Server Error\r\n"
            "Connection: close\r\n"
            "Content-Type: text/plain\r\n"
            "Kestrom-Plugin-Broker-Path: /errors\r\n"
            "Kestrom-Plugin-Error-Code: EOF\r\n"
            "X-Request-Id: \r\n"
            "\r\n"
            "EOF");
}

TEST(Listener, ZeroTimeoutAnswersRequestNotReceived) {
  TempDir dir;
  dir.Write("c.json", Config("0"));
  // Standard input stays open: the reader is still waiting when the process ends.
  auto r = Exec(kPlugin, {"c.json"}, "", dir.path(), /*keepStdinOpen=*/true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "HTTP/1.1 500 Internal Server Error\r\n"
            "Connection: close\r\n"
            "Content-Type: text/plain\r\n"
            "Kestrom-Plugin-Broker-Path: /errors\r\n"
            "Kestrom-Plugin-Error-Code: request isn't receive\r\n"
            "X-Request-Id: \r\n"
            "\r\n"
            "request isn't receive");
  const std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \S+ tarnwell_agent_plugin  plugin_logger\.cpp:\d+: ERROR   Error while handle request request isn't receive:\n)");
  EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
}

TEST(Listener, MalformedRequestGetsOne500) {
  TempDir dir;
  dir.Write("c.json", Config("30ms"));
  auto r = Exec(kPlugin, {"c.json"}, "this is not http\r\n\r\n", dir.path());
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n")) << r.out;
  EXPECT_EQ(r.out.find("HTTP/1.1", 1), std::string::npos) << r.out;
}

}  // namespace
}  // namespace e2e

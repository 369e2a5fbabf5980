// A server that offers no TLS and asks for the password in clear text gets
// nothing: the plain attempt refuses before the password leaves.

#include <gtest/gtest.h>

#include "clear_text_servers.h"
#include "database/client.h"
#include "database/database.h"

namespace database {
namespace {

using fixtures::ClearTextAsk;
using fixtures::ClearTextServer;

constexpr std::string_view kMarker = "pw-MARKER-7f3c9e";

struct Case {
  const char* name;
  const char* kind;
  ClearTextAsk ask;
};

class PlainAttempt : public ::testing::TestWithParam<Case> {};

TEST_P(PlainAttempt, NeverSendsThePasswordInClearText) {
  ClearTextServer server(GetParam().ask);
  // The driver's own order: TLS (refused: no TLS offered), then plain.
  auto driver = New();
  auto err = driver->Open(services::ConnectionSettings{GetParam().kind, "127.0.0.1", server.Port(), "report",
                                                       std::string(kMarker), "sales"});
  EXPECT_TRUE(err == ErrClearTextPassword) << (err ? err.message() : "connected");
  EXPECT_GE(server.Connections(), 1);
  EXPECT_EQ(server.Received().find(kMarker), std::string::npos) << "the password reached the server";
}

INSTANTIATE_TEST_SUITE_P(
    FakeServers, PlainAttempt,
    ::testing::Values(Case{"PostgresAtOnce", "postgres", ClearTextAsk::kPostgresAtOnce},
                      Case{"PostgresInPieces", "postgres", ClearTextAsk::kPostgresInPieces},
                      Case{"PostgresAfterMd5", "postgres", ClearTextAsk::kPostgresAfterMd5},
                      Case{"MysqlAuthSwitch", "mysql", ClearTextAsk::kMysqlAuthSwitch},
                      Case{"MysqlInitialPlugin", "mysql", ClearTextAsk::kMysqlInitialPlugin}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace database

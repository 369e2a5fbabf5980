#pragma once
// Helpers of the driver's tests: a metadata receiver, and the scripted SQL
// Server of tests/fixtures as they use it: certificates made once per test
// process (a CA the driver is told to trust, a server certificate it signed
// for "localhost", and a self-signed one), a server that offers TLS with
// one of them, and the settings that reach it.

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/settings.h"
#include "support/chan.h"
#include "tarnwell.pb.h"
#include "tds_server.h"
#include "tests/support/certs.h"
#include "tests/support/temp_dir.h"

namespace testkit {

// Records every metadata message it is given.
struct MetaSink {
  std::vector<tarnwell::Data::Metadata> got;
  support::Sender<tarnwell::Data::Metadata> sender() {
    return support::Sender<tarnwell::Data::Metadata>([this](tarnwell::Data::Metadata m, std::stop_token) {
      got.push_back(std::move(m));
      return true;
    });
  }
};

struct Certs {
  std::string dir, caFile, certFile, keyFile, selfCertFile, selfKeyFile;
};

inline const Certs& TestCerts() {
  static const Certs certs = [] {
    static const TempDir dir;
    Certs c;
    c.dir = dir.path();
    auto ca = MakeCA("tds test CA").value();
    auto srv = MakeServer(ca, {"localhost", {"localhost"}, {}}).value();
    auto self = MakeSelfSigned({"localhost", {"localhost"}, {}}).value();
    c.caFile = c.dir + "/ca.pem";
    c.certFile = c.dir + "/server.pem";
    c.keyFile = c.dir + "/server.key";
    c.selfCertFile = c.dir + "/self.pem";
    c.selfKeyFile = c.dir + "/self.key";
    (void)WriteFile(c.caFile, ca.certPEM);
    (void)WriteFile(c.certFile, srv.certPEM);
    (void)WriteFile(c.keyFile, srv.keyPEM);
    (void)WriteFile(c.selfCertFile, self.certPEM);
    (void)WriteFile(c.selfKeyFile, self.keyPEM);
    return c;
  }();
  return certs;
}

// A server that offers TLS with the trusted certificate unless `o` names
// another. The driver trusts the CA only while a test says so
// (SetDatabaseRootsForTests(TestCerts().caFile), peer_trust.h).
inline std::unique_ptr<fixtures::TdsServer> StartTds(fixtures::TdsServerOptions o = {}) {
  o.dir = TestCerts().dir;
  if (o.certFile.empty()) {
    o.certFile = TestCerts().certFile;
    o.keyFile = TestCerts().keyFile;
  }
  auto s = fixtures::TdsServer::Start(o);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

inline services::ConnectionSettings TdsSettings(const fixtures::TdsServer& s, std::string host = "localhost") {
  return services::ConnectionSettings{"mssql", std::move(host), std::to_string(s.Port()), "report_reader",
                                      "secret", "sales"};
}

}  // namespace testkit

/*
 * Checks the cutting of one certificate out of PEM text, and that the short read of the system's
 * store agrees with the full one.
 */
#include "support/system_roots.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace support {
namespace {

TEST(FirstCertificatePem, TakesTheFirstWholeCertificate) {
  // Only the markers are looked at, so the bodies need not be real certificates.
  const std::string a = "-----BEGIN CERTIFICATE-----\nQUFB\n-----END CERTIFICATE-----";
  const std::string b = "-----BEGIN CERTIFICATE-----\nQkJC\n-----END CERTIFICATE-----";
  const struct {
    std::string pem, first;
  } cases[] = {
      {"", ""},
      {"no certificate here", ""},
      {a, a + "\n"},
      {"# comment\n" + a + "\n" + b + "\n", a + "\n"},
      {"-----BEGIN CERTIFICATE-----\nQUFB\n", ""},  // cut short
      {"-----END CERTIFICATE-----\n" + b, b + "\n"},  // an end before any begin
  };
  for (const auto& c : cases) EXPECT_EQ(FirstCertificatePem(c.pem), c.first) << c.pem;
}

// Read no further than the first certificate, it is still the store's first.
TEST(FirstSystemRootPem, IsTheFirstOfTheWholeStore) {
  const std::string all = SystemRootsPem();
  // An empty store skips the test on a developer's machine but fails it under CI, where a skip
  // could go unnoticed.
  if (all.empty()) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "no CA bundle under CI (the ca-certificates package)";
    GTEST_SKIP() << "this machine has no CA bundle";
  }
  EXPECT_FALSE(FirstSystemRootPem().empty());
  // Cutting the full text must give the same certificate, byte for byte, as reading only the
  // start.
  EXPECT_EQ(FirstSystemRootPem(), FirstCertificatePem(all));
}

}  // namespace
}  // namespace support

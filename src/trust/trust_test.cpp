/*
 * Checks chain verification against roots given as PEM text, as a file, or through the machine's
 * store. The fixture makes a CA, a server certificate signed by it and a self-signed one for the
 * same name, and turns the last two into DER chains that the tests pass on with a host name. The
 * machine's store is process-wide state, so a test that redirects it to the temporary folder
 * relies on the teardown to put the system's back.
 */
#include "trust/trust.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/certs.h"
#include "tests/support/temp_dir.h"

namespace trust {
namespace {

namespace fs = std::filesystem;
using testkit::KeyPair;

// The name OpenSSL looks a root up by in a hashed folder.
std::string HashedName(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  char name[16];
  // Eight hexadecimal digits of the subject hash, then a sequence number: a hash of 0x1a2b gives
  // "00001a2b.0". Each test folder holds at most one root, so 0 is enough.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  return name;
}

class Trust : public testing::Test {
 protected:
  void SetUp() override {
    auto ca = testkit::MakeCA("trust test CA");
    // A failed CA is handed on as the server's result, so the assertion below catches it before
    // anything is dereferenced.
    auto server = ca ? testkit::MakeServer(*ca, {"db.example", {"db.example"}, {"127.0.0.1"}}) : ca;
    auto self = testkit::MakeSelfSigned({"db.example", {"db.example"}, {}});
    ASSERT_TRUE(ca && server && self);
    ca_ = *ca;
    chain_ = DerChain(server->certPEM);
    selfChain_ = DerChain(self->certPEM);
    // The leaf comes alone, so its issuer can be found only among the roots a test supplies.
    ASSERT_EQ(chain_.size(), 1u);
    fs::create_directories(dir_ / "folder");
  }
  // An empty folder name is what restores the system's store; the bundle argument is then ignored.
  void TearDown() override { SetMachineStoreForTests("", ""); }
  void Write(const fs::path& p, const std::string& text) { ASSERT_FALSE(testkit::WriteFile(p, text)); }

  KeyPair ca_;
  std::vector<std::string> chain_, selfChain_;
  const testkit::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  const fs::path dir_ = tmp_.path();
};

TEST_F(Trust, GivenRootsAndNames) {
  const Roots roots{ca_.certPEM, ""};
  EXPECT_TRUE(ChainVerifies(chain_, "db.example", roots));
  EXPECT_TRUE(ChainVerifies(chain_, "127.0.0.1", roots));
  EXPECT_FALSE(ChainVerifies(chain_, "other.example", roots));
  EXPECT_FALSE(ChainVerifies(chain_, "127.0.0.2", roots));
  EXPECT_FALSE(ChainVerifies(chain_, "", roots));
  EXPECT_FALSE(ChainVerifies(selfChain_, "db.example", roots));
  EXPECT_FALSE(ChainVerifies({}, "db.example", roots));
  // Bytes that do not parse as DER leave no leaf, which fails before any roots are loaded.
  EXPECT_FALSE(ChainVerifies({"not a certificate"}, "db.example", roots));
  Write(dir_ / "ca.pem", ca_.certPEM);
  EXPECT_TRUE(ChainVerifies(chain_, "db.example", Roots{"", (dir_ / "ca.pem").string()}));
}

// Names come from the subject alternative names alone, and a refusal says
// why in OpenSSL's words.
TEST_F(Trust, WhyAChainDoesNotVerify) {
  const Roots roots{ca_.certPEM, ""};
  const auto cnOnly = DerChain(testkit::MakeServer(ca_, {"db.example", {}, {}})->certPEM);
  const auto expired = DerChain(testkit::MakeExpiredServer(ca_, {"db.example", {"db.example"}, {}})->certPEM);
  struct Case {
    const char* name;
    // A reference, so the chains above must outlive the table.
    const std::vector<std::string>& chain;
    std::string host, reason;
  } cases[] = {
      {"the name in the common name alone", cnOnly, "db.example", "hostname mismatch"},
      {"another name", chain_, "other.example", "hostname mismatch"},
      {"another address", chain_, "127.0.0.2", "IP address mismatch"},
      {"expired", expired, "db.example", "certificate has expired"},
      {"self-signed", selfChain_, "db.example", "self-signed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int code = CheckChain(c.chain, c.host, roots);
    EXPECT_NE(code, 0);
    EXPECT_EQ(ReasonOf(code), c.reason);
  }
  EXPECT_EQ(CheckChain(chain_, "db.example", roots), 0);
}

// The machine's store: a root is found by its hash in the folder, or else
// in the bundle, which is what the machine trusts; a root in neither, or a
// wrong name, fails.
TEST_F(Trust, MachineStoreFolderThenBundle) {
  // Keeps the bundle a readable PEM file even when the test CA is left out, so that case fails for
  // want of the right root.
  const std::string other = testkit::MakeCA("unrelated CA")->certPEM;
  struct Case {
    const char* name;
    bool inFolder, inBundle, want;
  } cases[] = {
      {"in the folder", true, false, true},
      {"in the bundle only", false, true, true},
      {"in both", true, true, true},
      {"in neither", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, or the root written for "in the folder" would still be found in "in
    // the bundle only".
    fs::remove_all(dir_ / "folder");
    fs::create_directories(dir_ / "folder");
    if (c.inFolder) Write(dir_ / "folder" / HashedName(ca_.certPEM), ca_.certPEM);
    Write(dir_ / "bundle.pem", other + (c.inBundle ? ca_.certPEM : ""));
    SetMachineStoreForTests((dir_ / "folder").string(), (dir_ / "bundle.pem").string());
    EXPECT_EQ(ChainVerifies(chain_, "db.example"), c.want);
    // A wrong name and a self-signed chain must fail wherever the root lies, even when the root
    // itself is found.
    EXPECT_FALSE(ChainVerifies(chain_, "other.example"));
    EXPECT_FALSE(ChainVerifies(selfChain_, "db.example"));
  }
}

TEST_F(Trust, DerChainKeepsOrderAndStopsAtText) {
  const std::string second = testkit::MakeCA("second")->certPEM;
  // Two certificates followed by plain text: the reader returns both, then stops at the text
  // without dropping what it already has.
  const auto both = DerChain(ca_.certPEM + second + "garbage");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1], DerChain(second)[0]);
  EXPECT_TRUE(DerChain("no certificate here").empty());
}

}  // namespace
}  // namespace trust

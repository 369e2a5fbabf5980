/*
 * Prepares sealed settings and runs the service that can open them. WriteRsaKeyPair comes first:
 * Seal needs the public file, and DecipherProcess::Start hands the private one to the child. Both
 * tools run as separate programs, and failures return as errors rather than test assertions. The
 * child lives as long as the DecipherProcess object.
 */
#include "tests/support/decipher_process.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "namedpipes/pipe.h"
#include "tests/support/process.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/timing.h"

namespace testkit {

using support::Error;

Error WriteRsaKeyPair(const std::string& privatePath, const std::string& publicPath) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  if (!key) return Error::New("RSA key generation failed");
  auto write = [&](const std::string& path, bool priv) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const int ok = priv ? PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr)
                        : PEM_write_PUBKEY(f, key.get());
    // fclose stands first so that the file is closed even when the PEM write failed. Its result
    // counts too, as buffered data may fail only at the flush.
    return std::fclose(f) == 0 && ok == 1;
  };
  if (!write(privatePath, true) || !write(publicPath, false)) {
    return Error::Format("cannot write {} / {}", privatePath, publicPath);
  }
  return {};
}

support::Result<Sealed> Seal(const std::string& scratchDir, const std::string& settingsJSON,
                             const std::string& publicPath) {
  // A file of its own per call: tests seal from several threads.
  std::string file = scratchDir + "/settings-XXXXXX";
  // mkstemp creates the file and replaces the X's inside `file` itself. Only the name is needed,
  // so the descriptor is closed at once.
  const int fd = ::mkstemp(file.data());
  if (fd < 0) return support::Fail(Error::New("mkstemp failed"));
  ::close(fd);
  if (auto e = WriteFile(file, settingsJSON)) {
    ::unlink(file.c_str());
    return support::Fail(e);
  }
  auto r = Exec("devkit-seal", {"--settings", file, "--public-key", publicPath}, "", "");
  ::unlink(file.c_str());
  if (r.status != 0) return support::Fail(Error::Format("devkit-seal: {}", r.err));
  // Parsing does not throw here; bad output becomes a discarded value, which the is_object check
  // rejects.
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (!j.is_object() || !j.contains("cfg") || !j.contains("key")) {
    return support::Fail(Error::Format("devkit-seal printed {}", r.out));
  }
  return Sealed{j["cfg"].get<std::string>(), j["key"].get<std::string>()};
}

support::Result<std::unique_ptr<DecipherProcess>> DecipherProcess::Start(const std::string& pipe,
                                                                          const std::string& privateKeyPath) {
  using namespace std::chrono_literals;
  const char* dir = std::getenv("TW_BIN");
  const std::string bin = std::string(dir ? dir : "bin") + "/devkit-decipher";
  // The constructor is private, so make_unique cannot reach it. From here on each early return
  // runs the destructor.
  std::unique_ptr<DecipherProcess> p(new DecipherProcess());
  p->pipe_ = pipe;
  SpawnSpec spec;
  spec.argv = {bin, "--pipe", pipe, "--private-key", privateKeyPath};
  auto pid = Spawn(spec);
  if (!pid) return support::Fail(pid.error());
  p->pid_ = *pid;
  // Ready once it accepts a connection.
  const auto until = std::chrono::steady_clock::now() + Slack(10s);
  while (std::chrono::steady_clock::now() < until) {
    if (auto c = namedpipes::GetPipeClient().DialPipe(pipe, 1s)) return p;
    std::this_thread::sleep_for(20ms);
  }
  // Returning destroys `p`, which also stops the child that never answered.
  return support::Fail(Error::Format("devkit-decipher did not come up on {}", pipe));
}

DecipherProcess::~DecipherProcess() {
  // pid_ stays -1 if Spawn failed, and kill with -1 would reach every process this user may
  // signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  (void)Wait(pid_);  // stopped on purpose: its status says nothing
}

}  // namespace testkit

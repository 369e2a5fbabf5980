#include "tests/support/receiver_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "tests/support/spawn.h"
#include "tests/support/timing.h"

namespace testkit {

namespace {

std::string ReadAll(const std::string& path) { return support::ReadFile(path, std::size_t{1} << 30).value_or(""); }

}  // namespace

support::Result<std::unique_ptr<ReceiverProcess>> ReceiverProcess::Start(const std::string& binary,
                                                                         const std::string& dir,
                                                                         const std::string& certFile,
                                                                         const std::string& keyFile,
                                                                         const std::vector<std::string>& args) {
  static std::atomic<int> seq{0};
  std::unique_ptr<ReceiverProcess> p(new ReceiverProcess());
  const std::string base = dir + "/receiver-" + std::to_string(getpid()) + "-" + std::to_string(seq++);
  p->outPath_ = base + ".out";
  p->jsonPath_ = base + ".jsonl";

  std::vector<std::string> argv = {binary,         "--listen", "127.0.0.1:0", "--cert", certFile, "--key",
                                   keyFile,        "--json",   p->jsonPath_};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnSpec spec;
  spec.argv = argv;
  spec.outFile = p->outPath_;
  auto pid = Spawn(spec);
  if (!pid) return support::Fail(pid.error());
  p->pid_ = *pid;

  const auto limit = Slack(std::chrono::seconds(10));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string prefix = "listening on 127.0.0.1:";
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = p->Output();
    const auto nl = out.find('\n');
    if (nl != std::string::npos) {
      if (out.rfind(prefix, 0) != 0) return support::Fail(support::Error::Format("unexpected first line: {}", out));
      p->port_ = std::atoi(out.substr(prefix.size(), nl - prefix.size()).c_str());
      return p;
    }
    int status = 0;
    if (waitpid(p->pid_, &status, WNOHANG) == p->pid_) {
      p->pid_ = -1;
      return support::Fail(support::Error::Format("receiver exited early: {}", out));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return support::Fail(support::Error::Format("receiver did not start within {}s", limit.count() / 1000));
}

ReceiverProcess::~ReceiverProcess() { Stop(); }

void ReceiverProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  (void)Wait(pid_);  // stopped on purpose: its status says nothing
  pid_ = -1;
}

std::vector<nlohmann::json> ReceiverProcess::Records() const {
  std::vector<nlohmann::json> out;
  std::string text = ReadAll(jsonPath_);
  text.resize(text.rfind('\n') + 1);  // a line still being written is not complete yet
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

bool ReceiverProcess::WaitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                              std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done(Records())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ReceiverProcess::Output() const { return ReadAll(outPath_); }

}  // namespace testkit

/*
 * Runs the receiver as a child process that writes its output and its JSON records to files. Start
 * returns once the child has announced its port; the readers go back to the files on each call, so
 * they also work after Stop.
 */
#include "tests/support/receiver_process.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "tests/support/child_output.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/timing.h"

namespace testkit {

support::Result<std::unique_ptr<ReceiverProcess>> ReceiverProcess::Start(const std::string& binary,
                                                                         const std::string& dir,
                                                                         const std::string& certFile,
                                                                         const std::string& keyFile,
                                                                         const std::vector<std::string>& args) {
  // Counts across all threads of this process, and the process id separates programs, so receivers
  // sharing a directory never share files.
  static std::atomic<int> seq{0};
  std::unique_ptr<ReceiverProcess> p(new ReceiverProcess());
  const std::string base = dir + "/receiver-" + std::to_string(getpid()) + "-" + std::to_string(seq++);
  p->outPath_ = base + ".out";
  p->jsonPath_ = base + ".jsonl";

  // Port 0 lets the kernel pick a free port, which is then learned from the child's output.
  std::vector<std::string> argv = {binary,         "--listen", "127.0.0.1:0", "--cert", certFile, "--key",
                                   keyFile,        "--json",   p->jsonPath_};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnSpec spec;
  spec.argv = argv;
  spec.outFile = p->outPath_;
  auto pid = Spawn(spec);
  if (!pid) return support::Fail(pid.error());
  // Set before the wait for the port, so that on failure the destructor ends the child.
  p->pid_ = *pid;
  auto port = AnnouncedPort(p->pid_, p->outPath_, "listening on 127.0.0.1:", Slack(std::chrono::seconds(10)), "receiver");
  if (!port) return support::Fail(port.error());
  p->port_ = *port;
  return p;
}

ReceiverProcess::~ReceiverProcess() { Stop(); }

void ReceiverProcess::Stop() {
  // Also protects kill(), where -1 would signal every process it may reach and 0 the whole process
  // group.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  (void)Wait(pid_);  // stopped on purpose: its status says nothing
  pid_ = -1;
}

std::vector<nlohmann::json> ReceiverProcess::Records() const { return ReadJsonLines(jsonPath_); }

bool ReceiverProcess::WaitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                              std::chrono::milliseconds timeout) const {
  // Each poll reads the records afresh, so done may be called many times and gets the full list.
  return PollUntil([&] { return done(Records()); }, timeout);
}

std::string ReceiverProcess::Output() const { return ReadFile(outPath_); }

}  // namespace testkit

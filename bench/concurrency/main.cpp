// Many plugins at once, as an agent that starts one per request does under a
// burst: N add_service requests started at the same moment (all N processes,
// none waiting for another), each answered only after the reporting service
// (a counting devkit-receiver over TLS) confirmed it, all storing into one
// services file. Run twice: on an otherwise idle machine, and with
// processes that keep every core busy beside them. The plugin's CPU before
// it dials (start-up, trust store, TLS) is what the N processes share; one
// that misses the reporting service's 5-second dial answers 500.
//
//   bench_concurrency [--processes 100] [--load 2]
//
// Per run: the share of processes answered 200 whose service was stored,
// the 95th-percentile time from the common start to a process's end, and the
// CPU (user + system) the plugins used in all. Ends with FIGURE lines.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common/bench.h"
#include "bench/common/peers.h"
#include "tests/support/plugin_run.h"
#include "tests/support/spawn.h"

namespace {

using testkit::SpawnSpec;

struct Outcome {
  long answered = 0;     // 200 answers whose service was stored
  double p95ms = 0;      // from the common start to a process's end
  double cpuSec = 0;     // user + system of all plugins
};

// One busy loop per core to be kept busy, each its own process.
std::vector<pid_t> StartLoad(long n) {
  std::vector<pid_t> pids;
  for (long i = 0; i < n; ++i) {
    auto pid = testkit::Fork([] {
      volatile unsigned long x = 0;
      for (;;) x = x + 1;
      return 0;
    });
    if (pid) pids.push_back(*pid);
  }
  return pids;
}

void StopLoad(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) ::kill(p, SIGKILL);
  for (pid_t p : pids) testkit::Wait(p);
}

bool Run(testkit::Peers& peers, const std::string& bin, const std::string& receiver, long n, Outcome& out) {
  testkit::TempDir dir;
  testkit::RunSpec run;
  run.receiver = receiver;
  peers.Prepare(dir, run);
  dir.Write("services.json", "{}");

  struct Child {
    pid_t pid = -1;
    std::string outFile;
    std::chrono::steady_clock::time_point ended;
    rusage usage{};
  };
  std::vector<Child> children(static_cast<std::size_t>(n));
  std::vector<std::string> requests;
  for (long i = 0; i < n; ++i) {
    const nlohmann::json payload = {{"service", fmt::format("burst-{}", i)},
                                    {"config", "c2VhbGVk"},
                                    {"key", "a2V5"},
                                    {"sessionID", fmt::format("10.0.0.1_burst{}_x", i)}};
    requests.push_back(testkit::PluginRequest("add_service", payload, "burst"));
    dir.Write(fmt::format("request.{}", i), requests.back());
  }
  // Every process is started before any is waited for; each reads its
  // request from a file, so that nothing this process does paces them.
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    auto& c = children[static_cast<std::size_t>(i)];
    c.outFile = fmt::format("{}/answer.{}", dir.path(), i);
    SpawnSpec s;
    s.argv = {bin + "/tarnwell_agent_plugin", "config.json", "agent.log", peers.Decipher().Pipe()};
    s.cwd = dir.path();
    s.in = ::open(fmt::format("{}/request.{}", dir.path(), i).c_str(), O_RDONLY | O_CLOEXEC);
    s.outFile = c.outFile;
    s.errFile = "/dev/null";
    auto pid = testkit::Spawn(s);
    ::close(s.in);
    if (!pid) {
      fmt::print(stderr, "starting process {}: {}\n", i, pid.error().message());
      return false;
    }
    c.pid = *pid;
  }
  for (long left = n; left > 0; --left) {
    int status = 0;
    rusage usage{};
    const pid_t pid = ::wait4(-1, &status, 0, &usage);
    if (pid < 0) break;
    for (auto& c : children) {
      if (c.pid == pid) {
        c.ended = std::chrono::steady_clock::now();
        c.usage = usage;
      }
    }
  }
  const std::string stored = dir.Read("services.json");
  std::vector<double> ms;
  out = {};
  for (std::size_t i = 0; i < children.size(); ++i) {
    const auto& c = children[i];
    ms.push_back(bench::Ms(c.ended - start));
    out.cpuSec += bench::CpuMs(c.usage) / 1000;
    const std::string answer = dir.Read(fmt::format("answer.{}", i));
    if (answer.starts_with("HTTP/1.1 200 ") && stored.find(fmt::format("\"burst-{}\"", i)) != std::string::npos) {
      ++out.answered;
    }
  }
  std::sort(ms.begin(), ms.end());
  out.p95ms = ms[static_cast<std::size_t>(static_cast<double>(ms.size() - 1) * 0.95)];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options opts(argc, argv,
                      "usage: bench_concurrency [--processes N] [--load L]\n"
                      "Starts N add_service requests at the same moment (default 100) against a counting\n"
                      "receiver over TLS, once on the idle machine and once beside L busy-loop processes\n"
                      "(default 2). Prints the share answered 200 and stored, the 95th-percentile time\n"
                      "and the plugins' CPU, then one \"FIGURE: ... ratio R (goal <= G)\" line per figure.\n");
  const long n = opts.Number("--processes", 100, 1);
  const long load = opts.Number("--load", 2, 0);
  opts.Done();
  const std::string bin = bench::UseOwnBinDir();
  // N plugins and their descriptors at once.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  auto started = bench::StartPeers("bench-concurrency");
  if (!started) return 1;
  testkit::Peers& peers = *started->peers;
  const std::string receiver = started->counting->Address();

  Outcome idle, busy;
  if (!Run(peers, bin, receiver, n, idle)) return 1;
  const auto loadPids = StartLoad(load);
  const bool ok = Run(peers, bin, receiver, n, busy);
  StopLoad(loadPids);
  if (!ok) return 1;

  fmt::print("{} add_service requests started at once (answered 200 and stored; 95th-percentile time; plugins' CPU)\n",
             n);
  fmt::print("  idle machine                  {:4}/{}  {:8.0f} ms  {:6.2f} s\n", idle.answered, n, idle.p95ms,
             idle.cpuSec);
  fmt::print("  beside {} busy-loop processes  {:4}/{}  {:8.0f} ms  {:6.2f} s\n", load, busy.answered, n, busy.p95ms,
             busy.cpuSec);
  // Every one must be answered; the slowest must stay well inside the
  // reporting service's 5-second dial.
  const double dn = static_cast<double>(n);
  bench::Figure(fmt::format("concurrency {} at once, idle: not answered 200", n), (dn - idle.answered) / dn, 0);
  bench::Figure(fmt::format("concurrency {} at once, idle: 95th-percentile time / 5 s dial", n), idle.p95ms / 5000, 1);
  bench::Figure(fmt::format("concurrency {} at once, {} busy loops: not answered 200", n, load),
                (dn - busy.answered) / dn, 0);
  bench::Figure(fmt::format("concurrency {} at once, {} busy loops: 95th-percentile time / 5 s dial", n, load),
                busy.p95ms / 5000, 1);
  return 0;
}

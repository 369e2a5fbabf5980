// Start-up cost of the plugin, whole processes on both sides:
//   - its 404 answer (configuration read, services file checked, query log
//     pruned, no route) against a minimal C++ program that reads standard
//     input and writes a fixed answer;
//   - an add_service request, answered after the reporting service (a
//     counting devkit-receiver over TLS) confirmed it, against the same
//     minimal program making one TLS handshake with that receiver first.
// Every program is spawned alike (posix_spawn, pipes for standard input and
// output, the request written, the answer read to its end, the child waited
// for); the two sides of a pair alternate in order; medians.
//
//   bench_startup [--pairs 30]

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common/bench.h"
#include "bench/common/peers.h"
#include "bench/common/tls_handshake.h"
#include "support/gotext.h"
#include "tests/support/plugin_run.h"
#include "tests/support/spawn.h"

namespace {

using testkit::Completed;
using testkit::SpawnSpec;

// One side of a comparison: how to start it and what its answer must be.
struct Side {
  std::string name;
  SpawnSpec spec;
  std::string input;
  std::string answerStart;             // the answer must begin with this
  std::function<void()> before = [] {};  // untimed preparation of every run
  std::vector<double> ms = {};
  std::vector<double> cpu = {};  // user + system, ms
};

bool RunOnce(Side& s) {
  s.before();
  auto c = testkit::RunToEnd(s.spec, s.input);
  if (!c) {
    fmt::print(stderr, "{}: {}\n", s.name, c.error().message());
    return false;
  }
  if (c->status != 0 || !c->out.starts_with(s.answerStart)) {
    fmt::print(stderr, "{}: exit status {}, answer {}\n", s.name, c->status, support::Quote(c->out.substr(0, 200)));
    return false;
  }
  s.ms.push_back(bench::Ms(c->took));
  s.cpu.push_back(bench::CpuMs(c->usage));
  return true;
}

// One untimed run of each (page cache, lazy set-up of the peers), then
// `pairs` pairs, the order swapped every pair.
bool Compare(Side& a, Side& b, long pairs) {
  if (!RunOnce(a) || !RunOnce(b)) return false;
  a.ms.clear();
  b.ms.clear();
  a.cpu.clear();
  b.cpu.clear();
  for (long i = 0; i < pairs; ++i) {
    Side& first = i % 2 ? b : a;
    Side& second = i % 2 ? a : b;
    if (!RunOnce(first) || !RunOnce(second)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options opts(argc, argv,
                      "usage: bench_startup [--pairs N]\n"
                      "Times the plugin's 404 answer against a minimal C++ program, and an add_service\n"
                      "request against that program making one TLS handshake with the same receiver\n"
                      "(whole processes, alternating, medians of N pairs; default 30). Ends with one\n"
                      "\"FIGURE: ... ratio R (goal <= G)\" line per figure: the median of the pairs' ratios.\n");
  const long pairs = opts.Number("--pairs", 30, 1);
  opts.Done();
  const std::string bin = bench::UseOwnBinDir();

  auto started = bench::StartPeers("bench-startup");
  if (!started) return 1;
  testkit::Peers& peers = *started->peers;
  testkit::ReceiverProcess& counting = *started->counting;
  testkit::TempDir dir;
  testkit::RunSpec run;
  run.receiver = counting.Address();
  peers.Prepare(dir, run);

  auto launch = [&](const std::vector<std::string>& argv) {
    SpawnSpec s;
    s.argv = argv;
    s.cwd = dir.path();
    s.errFile = "/dev/null";
    return s;
  };
  const std::vector<std::string> plugin = {bin + "/tarnwell_agent_plugin", "config.json", "agent.log",
                                           peers.Decipher().Pipe()};
  const std::string notFound = "POST /plugin/nothing HTTP/1.1\r\nHost: agent\r\nContent-Length: 0\r\n\r\n";

  Side plugin404{"plugin 404 answer", launch(plugin), notFound, "HTTP/1.1 404 "};
  Side minimal{"minimal program", launch({bin + "/bench_startup_minimal"}), notFound, "HTTP/1.1 404 "};
  if (!Compare(plugin404, minimal, pairs)) return 1;

  // The same service every time, into an emptied services file: every run
  // stores it anew.
  const nlohmann::json payload = {
      {"service", "bench"}, {"config", "c2VhbGVk"}, {"key", "a2V5"}, {"sessionID", "10.0.0.1_bench_x"}};
  Side pluginAdd{"plugin add_service, confirmed over TLS", launch(plugin), testkit::PluginRequest("add_service", payload, "bench"),
                 "HTTP/1.1 200 "};
  pluginAdd.before = [&] { dir.Write("services.json", "{}"); };
  Side minimalTls{"minimal program with one TLS handshake", launch({bin + "/bench_startup_minimal_tls", run.receiver}),
                  notFound, "HTTP/1.1 404 "};
  if (!Compare(pluginAdd, minimalTls, pairs)) return 1;

  // The handshake alone, inside this already running process.
  std::vector<double> handshake;
  for (long i = 0; i <= pairs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (const std::string err = bench::TlsHandshake(run.receiver); !err.empty()) {
      fmt::print(stderr, "{}\n", err);
      return 1;
    }
    if (i > 0) handshake.push_back(bench::Ms(std::chrono::steady_clock::now() - t0));
  }

  // Every add_service reached the receiver and was confirmed with OK.
  counting.Stop();
  const std::string counted = counting.Output();
  long confirmed = 0;
  for (std::size_t at = 0; (at = counted.find("[AddService] count: messages=1 ", at)) != std::string::npos; ++at) {
    const auto eol = counted.find('\n', at);
    if (counted.substr(at, eol - at).ends_with(" errors=0 status=OK")) ++confirmed;
  }
  if (confirmed != pairs + 1) {
    fmt::print(stderr, "the receiver confirmed {} add_service calls, not {}:\n{}\n", confirmed, pairs + 1, counted);
    return 1;
  }

  const double p404 = bench::Median(plugin404.ms), pAdd = bench::Median(pluginAdd.ms);
  const double hs = bench::Median(handshake);
  fmt::print("start-up, whole processes, medians of {} alternating pairs (ms)       wall      cpu\n", pairs);
  for (const Side* side : {&plugin404, &minimal, &pluginAdd, &minimalTls}) {
    fmt::print("  {:<40} {:8.2f} {:8.2f}\n", side->name, bench::Median(side->ms), bench::Median(side->cpu));
  }
  fmt::print("  TLS handshake alone, in a running process {:7.2f}\n", hs);
  fmt::print("  add_service beyond the 404 answer        {:8.2f} ({:.1f} handshakes)\n", pAdd - p404,
             hs > 0 ? (pAdd - p404) / hs : 0.0);
  bench::Figure("startup 404 vs minimal", bench::PairedRatio(plugin404.ms, minimal.ms), 1.3);
  bench::Figure("startup add_service vs minimal with a TLS handshake", bench::PairedRatio(pluginAdd.ms, minimalTls.ms),
                1.5);
  return 0;
}

// One SQL request of many rows through the built plugin exactly as the agent
// starts it (a sealed service in the services file, devkit-decipher serving
// its key, the rows streamed over TLS to a counting devkit-receiver),
// against the native command-line client on the same query:
//   PostgreSQL: psql -X -c "\copy (Q) to /dev/null csv"
//   MariaDB:    mariadb --batch --quick --raw --skip-column-names -e Q > /dev/null
// Both sides are whole processes, spawned alike, alternating in order; the
// medians are compared. The plugin's peak memory (its ru_maxrss) is set
// against the raw value bytes: the sum of the values' byte lengths, as the
// receiver counted them (it also checks that every row arrived).
//
// Needs the servers of scripts/test-servers (TW_* variables in the
// environment); without them it exits with 77 (skipped), or 1 when CI=true.
//   scripts/test-servers start /tmp/env; set -a; . /tmp/env; set +a
//   bench_sql_stream [--rows 1000000] [--pairs 5] [--kinds postgres,mysql] [--shapes integers,text]
//                    [--plugin-log FILE]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common/bench.h"
#include "bench/common/peers.h"
#include "support/gotext.h"
#include "tests/support/plugin_run.h"
#include "tests/support/spawn.h"

namespace {

using testkit::Env;
using testkit::Completed;
using testkit::SpawnSpec;

// The same data from both servers: the same columns, values and texts.
struct Shape {
  const char* name;
  double goal;  // time ratio
  const char* pg;
  const char* my;
};
constexpr Shape kShapes[] = {
    {"integers", 1.2, "SELECT g, g * 2, g % 1000, -g FROM generate_series(1, {}) g",
     "SELECT seq, seq * 2, seq % 1000, -seq FROM seq_1_to_{}"},
    {"text", 1.2, "SELECT md5(g::text), repeat('x', 40) || g FROM generate_series(1, {}) g",
     "SELECT MD5(seq), CONCAT(REPEAT('x', 40), seq) FROM seq_1_to_{}"},
};
constexpr double kMemoryGoal = 2;

struct Kind {
  std::string name;     // the settings' dbtype
  std::string portVar;  // the plain server's port
  std::string client;   // the native client, for the figure line
};
const Kind kKinds[] = {{"postgres", "TW_PG_PLAIN_PORT", "psql \\copy"},
                       {"mysql", "TW_MY_PLAIN_PORT", "mariadb --batch --quick"}};

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= list.size();) {
    const auto comma = std::min(list.find(',', at), list.size());
    out.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

bool Wanted(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// A number from the receiver's count line, "... NAME=VALUE ...".
long Field(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  return at == std::string::npos ? -1 : std::atol(line.c_str() + at + name.size() + 2);
}

struct Measured {
  std::vector<double> plugin, native;        // wall, s
  std::vector<double> pluginCpu, nativeCpu;  // user + system, s
  long peakKiB = 0;
  long bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bench::Options opts(argc, argv,
                      "usage: bench_sql_stream [--rows N] [--pairs N] [--kinds postgres,mysql] [--shapes integers,text]\n"
                      "                        [--plugin-log FILE]\n"
                      "One SQL request of N rows (default 1000000) through the plugin, as the agent starts\n"
                      "it, against psql \\copy and mariadb --batch --quick --raw on the same query (whole\n"
                      "processes, alternating, --pairs pairs, default 5: the median of their ratios), and the\n"
                      "plugin's peak memory against the raw value bytes. Needs the servers of\n"
                      "scripts/test-servers (TW_* variables). --plugin-log: the plugin's debug log goes to\n"
                      "FILE (each run replaces it).\n"
                      "Ends with one \"FIGURE: ... ratio R (goal <= G)\" line per figure.\n");
  const long rows = opts.Number("--rows", 1000000, 1);
  const long pairs = opts.Number("--pairs", 5, 1);
  const auto kinds = Split(opts.Text("--kinds", "postgres,mysql"));
  const auto shapes = Split(opts.Text("--shapes", "integers,text"));
  // The plugin's debug log (its phases' times) of the last run, for a profile.
  const std::string pluginLog = opts.Text("--plugin-log", "");
  opts.Done();
  for (const auto& k : kinds) {
    if (k != "postgres" && k != "mysql") {
      fmt::print(stderr, "unknown kind {}\n", k);
      return 2;
    }
  }
  for (const auto& s : shapes) {
    if (s != "integers" && s != "text") {
      fmt::print(stderr, "unknown shape {}\n", s);
      return 2;
    }
  }
  if (Env("TW_DB_USER").empty()) {
    fmt::print(stderr, "bench_sql_stream: no test servers (TW_* unset); start them with scripts/test-servers "
                       "and source its file\n");
    return Env("CI") == "true" ? 1 : 77;
  }
  const std::string bin = bench::UseOwnBinDir();

  auto started = bench::StartPeers("bench-sql");
  if (!started) return 1;
  testkit::Peers& peers = *started->peers;
  testkit::ReceiverProcess& counting = *started->counting;
  const std::string host = Env("TW_DB_HOST"), user = Env("TW_DB_USER"), db = Env("TW_DB_NAME"),
                    password = Env("TW_DB_PASSWORD");

  fmt::print("{} rows per request; whole processes, medians of {} alternating pairs\n", rows, pairs);
  fmt::print("{:<9} {:<9} {:>9} {:>9} {:>6} | {:>9} {:>9} {:>6} | {:>9} {:>9} {:>6}\n", "kind", "shape", "plugin s",
             "native s", "ratio", "cpu s", "native", "ratio", "peak MiB", "raw MiB", "ratio");
  struct Figure {
    std::string what;
    double ratio, goal;
  };
  std::vector<Figure> figures;
  for (const Kind& kind : kKinds) {
    if (!Wanted(kinds, kind.name)) continue;
    const auto sealed = peers.SealFor(testkit::Settings(kind.name, kind.portVar, password));
    if (!sealed) {
      fmt::print(stderr, "sealing the settings: {}\n", sealed.error().message());
      return 1;
    }
    testkit::TempDir dir;
    testkit::RunSpec run;
    run.receiver = counting.Address();
    run.services = testkit::ServicesFile({{"bench", *sealed}});
    if (!pluginLog.empty()) run.config = {{"Log", {{"logLevel", "debug"}}}};
    peers.Prepare(dir, run);
    const std::string port = Env(kind.portVar.c_str());

    for (const Shape& shape : kShapes) {
      if (!Wanted(shapes, shape.name)) continue;
      const std::string query = fmt::format(fmt::runtime(kind.name == "postgres" ? shape.pg : shape.my), rows);

      SpawnSpec plugin;
      plugin.argv = {bin + "/tarnwell_agent_plugin", "config.json", "agent.log", peers.Decipher().Pipe()};
      plugin.cwd = dir.path();
      plugin.errFile = pluginLog.empty() ? "/dev/null" : pluginLog;
      const std::string request = testkit::PluginRequest(
          "sql", {{"service", "bench"}, {"sql", query}, {"sessionID", "10.0.0.1_bench_x"}}, "bench");

      SpawnSpec native;
      native.outFile = "/dev/null";
      native.errFile = "/dev/null";
      if (kind.name == "postgres") {
        native.argv = {"psql", "-X", "-q", "-h", host, "-p", port, "-U", user, "-d", db, "-c",
                       fmt::format("\\copy ({}) to /dev/null csv", query)};
        native.env = {"PGPASSWORD=" + password};
      } else {
        native.argv = {"mariadb", "--no-defaults", "--batch", "--quick", "--raw", "--skip-column-names",
                       "-h", host, "-P", port, "-u", user, db, "-e", query};
        native.env = {"MYSQL_PWD=" + password};
      }

      Measured m;
      auto runPlugin = [&](bool timed) {
        auto c = testkit::RunToEnd(plugin, request);
        if (!c || c->status != 0 || !c->out.starts_with("HTTP/1.1 200 ")) {
          fmt::print(stderr, "{} {}: the plugin failed: {}\n", kind.name, shape.name,
                     c ? support::Quote(c->out) : c.error().message());
          return false;
        }
        // Its receiver's count line: every row arrived, and no error.
        const std::string out = counting.Output();
        const auto at = out.rfind("[SQL] count: ");
        const std::string line = at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
        if (Field(line, "rows") != rows || Field(line, "errors") != 0 || !line.ends_with(" status=OK")) {
          fmt::print(stderr, "{} {}: the receiver counted {}\n", kind.name, shape.name, support::Quote(line));
          return false;
        }
        if (!timed) return true;
        m.plugin.push_back(bench::Ms(c->took) / 1000);
        m.pluginCpu.push_back(bench::CpuMs(c->usage) / 1000);
        m.peakKiB = std::max(m.peakKiB, c->usage.ru_maxrss);
        m.bytes = Field(line, "bytes");
        return true;
      };
      auto runNative = [&](bool timed) {
        auto c = testkit::RunToEnd(native, "");
        if (!c || c->status != 0) {
          fmt::print(stderr, "{} {}: {} failed (status {})\n", kind.name, shape.name, native.argv[0],
                     c ? c->status : -1);
          return false;
        }
        if (!timed) return true;
        m.native.push_back(bench::Ms(c->took) / 1000);
        m.nativeCpu.push_back(bench::CpuMs(c->usage) / 1000);
        return true;
      };
      // One untimed run each (caches, the first connection), then the pairs.
      if (!runPlugin(false) || !runNative(false)) return 1;
      for (long i = 0; i < pairs; ++i) {
        const bool ok = i % 2 ? runNative(true) && runPlugin(true) : runPlugin(true) && runNative(true);
        if (!ok) return 1;
      }
      const double p = bench::Median(m.plugin), n = bench::Median(m.native);
      const double ratio = bench::PairedRatio(m.plugin, m.native);
      const double peakMiB = static_cast<double>(m.peakKiB) / 1024, rawMiB = static_cast<double>(m.bytes) / (1 << 20);
      const double pc = bench::Median(m.pluginCpu), nc = bench::Median(m.nativeCpu);
      fmt::print("{:<9} {:<9} {:>9.3f} {:>9.3f} {:>6.2f} | {:>9.3f} {:>9.3f} {:>6.2f} | {:>9.1f} {:>9.1f} {:>6.2f}\n",
                 kind.name, shape.name, p, n, ratio, pc, nc, bench::PairedRatio(m.pluginCpu, m.nativeCpu), peakMiB,
                 rawMiB, peakMiB / rawMiB);
      std::fflush(stdout);
      figures.push_back({fmt::format("sql {} {} {} rows vs {}", kind.name, shape.name, rows, kind.client), ratio,
                         shape.goal});
      figures.push_back(
          {fmt::format("sql {} {} peak memory vs raw value bytes", kind.name, shape.name), peakMiB / rawMiB,
           kMemoryGoal});
    }
  }
  fmt::print("wall: spawn to exit; cpu: the process's user + system time (wall and cpu columns: plugin, native;\n"
             "medians of the pairs; ratio: the median of the pairs' ratios)\n");
  fmt::print("peak: the plugin's ru_maxrss; raw: the sum of the values' byte lengths as the receiver counted them\n");
  for (const auto& f : figures) bench::Figure(f.what, f.ratio, f.goal);
  return 0;
}

// The request an agent sends most: one small query, end to end, through the
// built plugin exactly as the agent starts it (a sealed service per server,
// devkit-decipher holding its key, the answer reported over TLS to a
// counting devkit-receiver), against the native command-line client making
// the same login and running the same query:
//   PostgreSQL with TLS:    psql "sslmode=verify-full sslrootcert=CA ..." -c Q
//   PostgreSQL without TLS: psql -c Q (it asks for TLS first, as the plugin)
//   MariaDB with TLS:       mariadb --ssl --ssl-ca=CA --ssl-verify-server-cert -e Q
//   MariaDB without TLS:    mariadb -e Q
// With TLS both sides verify the server's certificate (for "localhost")
// against the servers' CA: the plugin in its verified mode (dbTLS verify
// with that caFile), its one attempt. Without TLS, the plugin's default
// attempts (TLS first, then plain) against the servers without TLS. Whole
// processes, spawned alike, alternating; medians of the pairs' ratios, wall
// and CPU.
//
// Needs the servers of scripts/test-servers (TW_* variables in the
// environment); without them it exits with 77 (skipped), or 1 when CI=true.
//   bench_small_query [--pairs 15] [--servers pg-tls,pg,my-tls,my] [--sql "SELECT 1"] [--wrap "CMD ARGS"]
// --wrap starts the plugin under CMD ARGS (strace -f -tt -o FILE, perf
// record -o FILE --): a profile of what the plugin spends its time on.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/common/bench.h"
#include "bench/common/peers.h"
#include "support/gotext.h"
#include "tests/support/plugin_run.h"
#include "tests/support/spawn.h"

namespace {

using testkit::Env;
using testkit::SpawnSpec;

constexpr double kGoal = 1.0;

struct Server {
  std::string name;  // for --servers and the figure line
  std::string kind;  // the settings' dbtype
  std::string portVar;
  bool tls;
  std::string client;  // the native client, as the figure line names it
};
const Server kServers[] = {
    {"pg-tls", "postgres", "TW_PG_TLS_PORT", true, "psql sslmode=verify-full"},
    {"pg", "postgres", "TW_PG_PLAIN_PORT", false, "psql"},
    {"my-tls", "mysql", "TW_MY_TLS_PORT", true, "mariadb --ssl-verify-server-cert"},
    {"my", "mysql", "TW_MY_PLAIN_PORT", false, "mariadb"},
};

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= list.size();) {
    const auto comma = std::min(list.find(',', at), list.size());
    out.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// A command line's words, split at spaces.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < line.size();) {
    const auto space = std::min(line.find(' ', at), line.size());
    if (space > at) out.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  return out;
}

struct Side {
  SpawnSpec spec;
  std::string input;
  std::vector<double> ms, cpu;
};

}  // namespace

int main(int argc, char** argv) {
  bench::Options opts(argc, argv,
                      "usage: bench_small_query [--pairs N] [--servers pg-tls,pg,my-tls,my] [--sql Q]\n"
                      "One small query (default SELECT 1) through the plugin as the agent starts it, against\n"
                      "psql and mariadb making the same login (with and without TLS) and running the same\n"
                      "query: whole processes, alternating, --pairs pairs (default 15), the median of their\n"
                      "ratios. Needs the servers of scripts/test-servers (TW_* variables). --wrap \"CMD ARGS\"\n"
                      "starts the plugin under CMD ARGS, for a profile (its times are then not the plugin's).\n"
                      "Ends with one \"FIGURE: ... ratio R (goal <= G)\" line per server.\n");
  const long pairs = opts.Number("--pairs", 15, 1);
  const auto wanted = Split(opts.Text("--servers", "pg-tls,pg,my-tls,my"));
  const std::string sql = opts.Text("--sql", "SELECT 1");
  const std::string wrap = opts.Text("--wrap", "");
  opts.Done();
  for (const auto& w : wanted) {
    if (std::none_of(std::begin(kServers), std::end(kServers), [&](const Server& s) { return s.name == w; })) {
      fmt::print(stderr, "unknown server {}\n", w);
      return 2;
    }
  }
  if (Env("TW_DB_USER").empty() || Env("TW_DB_CA_FILE").empty()) {
    fmt::print(stderr, "bench_small_query: no test servers (TW_* unset); start them with scripts/test-servers "
                       "and source its file\n");
    return Env("CI") == "true" ? 1 : 77;
  }
  const std::string bin = bench::UseOwnBinDir();
  auto started = bench::StartPeers("bench-small");
  if (!started) return 1;
  testkit::Peers& peers = *started->peers;
  testkit::ReceiverProcess& counting = *started->counting;
  const std::string user = Env("TW_DB_USER"), db = Env("TW_DB_NAME"), password = Env("TW_DB_PASSWORD");

  fmt::print("{}; whole processes, medians of {} alternating pairs\n", support::Quote(sql), pairs);
  fmt::print("{:<7} {:>9} {:>9} {:>6} | {:>9} {:>9} {:>6}\n", "server", "plugin ms", "native", "ratio", "cpu ms",
             "native", "ratio");
  struct Figure {
    std::string what;
    double ratio;
  };
  std::vector<Figure> figures;
  for (const Server& server : kServers) {
    if (std::find(wanted.begin(), wanted.end(), server.name) == wanted.end()) continue;
    // The certificate of the TLS servers names localhost only.
    const std::string host = server.tls ? "localhost" : Env("TW_DB_HOST");
    const std::string port = Env(server.portVar.c_str());
    const auto sealed = peers.SealFor(testkit::SettingsFor(server.kind, host, port, user, password, db));
    if (!sealed) {
      fmt::print(stderr, "sealing the settings: {}\n", sealed.error().message());
      return 1;
    }
    testkit::TempDir dir;
    testkit::RunSpec run;
    run.receiver = counting.Address();
    run.services = testkit::ServicesFile({{"bench", *sealed}});
    const std::string ca = Env("TW_DB_CA_FILE");
    if (server.tls) run.config = {{"dbTLS", {{"verify", true}, {"caFile", ca}}}};
    peers.Prepare(dir, run);

    Side plugin;
    plugin.spec.argv = Words(wrap);
    for (const auto& a : {bin + "/tarnwell_agent_plugin", std::string("config.json"), std::string("agent.log"),
                          peers.Decipher().Pipe()}) {
      plugin.spec.argv.push_back(a);
    }
    plugin.spec.cwd = dir.path();
    plugin.spec.errFile = "/dev/null";
    plugin.input = testkit::PluginRequest("sql", {{"service", "bench"}, {"sql", sql}, {"sessionID", "10.0.0.1_bench_x"}},
                                          "bench");
    Side native;
    native.spec.outFile = "/dev/null";
    native.spec.errFile = "/dev/null";
    if (server.kind == "postgres") {
      native.spec.argv = {"psql", "-X", "-q",
                          fmt::format("host={} port={} user={} dbname={} {}", host, port, user, db,
                                      server.tls ? "sslmode=verify-full sslrootcert=" + ca : "sslmode=prefer"),
                          "-c", sql};
      native.spec.env = {"PGPASSWORD=" + password};
    } else {
      native.spec.argv = {"mariadb", "--no-defaults", "--batch", "--skip-column-names", "-h", host, "-P", port,
                          "--protocol=TCP", "-u", user, db, "-e", sql};
      if (server.tls) {
        native.spec.argv.insert(native.spec.argv.begin() + 2,
                                {"--ssl", "--ssl-ca=" + ca, "--ssl-verify-server-cert"});
      }
      native.spec.env = {"MYSQL_PWD=" + password};
    }

    auto once = [&](Side& s, bool isPlugin, bool timed) {
      auto c = testkit::RunToEnd(s.spec, s.input);
      const bool ok = c && c->status == 0 && (!isPlugin || c->out.starts_with("HTTP/1.1 200 "));
      if (!ok) {
        fmt::print(stderr, "{}: {} failed: {}\n", server.name, isPlugin ? "the plugin" : s.spec.argv[0],
                   c ? support::Quote(c->out.substr(0, 300)) : c.error().message());
        return false;
      }
      if (isPlugin) {
        // The receiver got the rows and the end, without an error.
        const std::string out = counting.Output();
        const auto at = out.rfind("[SQL] count: ");
        const std::string line = at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
        if (line.find(" errors=0") == std::string::npos || !line.ends_with(" status=OK")) {
          fmt::print(stderr, "{}: the receiver counted {}\n", server.name, support::Quote(line));
          return false;
        }
      }
      if (timed) {
        s.ms.push_back(bench::Ms(c->took));
        s.cpu.push_back(bench::CpuMs(c->usage));
      }
      return true;
    };
    // One untimed run each (caches, the first connection), then the pairs.
    if (!once(plugin, true, false) || !once(native, false, false)) return 1;
    for (long i = 0; i < pairs; ++i) {
      const bool ok = i % 2 ? once(native, false, true) && once(plugin, true, true)
                            : once(plugin, true, true) && once(native, false, true);
      if (!ok) return 1;
    }
    const double ratio = bench::PairedRatio(plugin.ms, native.ms);
    fmt::print("{:<7} {:>9.2f} {:>9.2f} {:>6.2f} | {:>9.2f} {:>9.2f} {:>6.2f}\n", server.name,
               bench::Median(plugin.ms), bench::Median(native.ms), ratio, bench::Median(plugin.cpu),
               bench::Median(native.cpu), bench::PairedRatio(plugin.cpu, native.cpu));
    std::fflush(stdout);
    figures.push_back({fmt::format("small query {} vs {}", server.name, server.client), ratio});
  }
  fmt::print("wall: spawn to exit; cpu: the process's user + system time (plugin, native; medians of the pairs;\n"
             "ratio: the median of the pairs' ratios)\n");
  for (const auto& f : figures) bench::Figure(f.what, f.ratio, kGoal);
  return 0;
}

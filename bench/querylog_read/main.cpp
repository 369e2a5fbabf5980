// Reads the newest records of a large query log through the chunking pipe and
// compares the time with `tail -n` of the same file, measured in the same run.
//
//   bench_querylog_read [--mb 50] [--records 100000] [--chunk-kb 1024] [--reps 7]

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "querylog/query_log.h"
#include "support/memory_tuning.h"
#include "tests/support/spawn.h"

namespace {

namespace fs = std::filesystem;
using querylog::Clock;
using Ms = std::chrono::duration<double, std::milli>;

// Records like the plugin writes: a mix of services, short and long
// queries, some failures with an error text.
std::string MakeLog(std::size_t minBytes, std::mt19937& rng) {
  // Newlines and quotes in some of the texts make the records exercise more than plain one-line
  // queries.
  static const char* services[] = {"sales", "warehouse-eu", "billing", "crm_prod", "analytics"};
  static const char* queries[] = {
      "select 1",
      "SELECT id, name, created_at FROM customers WHERE region = 'EU' ORDER BY created_at DESC LIMIT 100",
      "select count(*) from orders o join order_lines l on l.order_id = o.id where o.status in ('open', 'hold')",
      "UPDATE stats SET hits = hits + 1 WHERE page = \"home\"",
      "SELECT p.sku, p.title, sum(l.qty) AS sold\nFROM products p\nJOIN order_lines l ON l.sku = p.sku\n"
      "GROUP BY p.sku, p.title\nORDER BY sold DESC",
  };
  static const char* errors[] = {"pq: relation \"orders2\" does not exist",
                                 "mssql: Login failed for user 'report'.", "context deadline exceeded"};
  std::string out;
  // The loop stops after the record that crosses minBytes, so the text ends a little above it; the
  // extra room spares a reallocation for that last record.
  out.reserve(minBytes + 4096);
  // Starts 30 days back and moves on by 0 to 4999 ms a record, so times never go backwards. At
  // about 2.5 s on average, roughly a million records fit before they would reach the present.
  auto t = Clock::now() - std::chrono::hours(24 * 30);
  while (out.size() < minBytes) {
    t += std::chrono::milliseconds(rng() % 5000);
    // About one record in ten carries an error text; the others get a default Error, which stands
    // for none.
    const bool failed = rng() % 10 == 0;
    const auto err = failed ? support::Error::New(errors[rng() % 3]) : support::Error();
    out += querylog::FormatRecord(t, t - std::chrono::milliseconds(rng() % 3000), t, services[rng() % 5],
                                         queries[rng() % 5], err);
  }
  return out;
}

// Takes a copy, so the caller's order survives the sort; main still needs the first run's time
// afterwards. With an even count it picks the upper middle value: of 1, 2, 3, 4 it returns 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double TimeTail(const std::string& file, long records) {
  const auto t0 = std::chrono::steady_clock::now();
  testkit::SpawnSpec spec;
  spec.argv = {"tail", "-n", std::to_string(records), file};
  spec.outFile = "/dev/null";
  auto pid = testkit::Spawn(spec);
  if (!pid) {
    std::fprintf(stderr, "spawn tail: %s\n", pid.error().message().c_str());
    std::exit(1);
  }
  const int status = testkit::Wait(*pid);
  const auto t1 = std::chrono::steady_clock::now();
  if (status != 0) {
    std::fprintf(stderr, "tail failed\n");
    std::exit(1);
  }
  return Ms(t1 - t0).count();
}

// What one read delivered: `bytes` sums the lengths of the values, and `first` is the value that
// arrived first, kept for the check in main.
struct ReadRun {
  double ms;
  long rows;
  std::size_t bytes;
  std::string first;
};

// The log's Read fills the pipe on this thread while a second one drains it, so the time covers
// both. The consumer alone touches the counts until the join; `ms` is set after it, and no lock is
// needed.
ReadRun TimeRead(querylog::FileQueryLog& lg, long records, long chunkKB) {
  pipeline::Pipe pipe(chunkKB);
  ReadRun r{};
  const auto t0 = std::chrono::steady_clock::now();
  std::thread consumer([&] {
    while (auto c = pipe.Next()) {
      // Skips empty chunks, where front() would be undefined, and stores only the very first
      // value, because `rows` is still 0 just then.
      if (r.rows == 0 && !c->empty()) r.first = c->front();
      r.rows += static_cast<long>(c->size());
      for (const auto& s : *c) r.bytes += s.size();
    }
  });
  // After an error the pipe is closed here so that the consumer can finish. After a success
  // nothing here closes it, so the join relies on Read having ended the stream itself. The run
  // still returns, with whatever rows came through.
  if (auto err = lg.Read(records, pipe)) {
    std::fprintf(stderr, "read failed: %s\n", err.message().c_str());
    pipe.CloseIn();
  }
  consumer.join();
  r.ms = Ms(std::chrono::steady_clock::now() - t0).count();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  support::TuneAllocator();  // as the plugin's process runs
  long mb = 50, records = 100000, chunkKB = 1024, reps = 7;
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf("usage: bench_querylog_read [--mb 50] [--records 100000] [--chunk-kb 1024] [--reps 7]\n"
                "Reads the newest records of a query log of --mb MB through the chunking pipe and\n"
                "compares the median time with tail -n of the same file.\n");
    return 0;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const long v = std::atol(argv[i + 1]);
    if (a == "--mb") mb = v;
    else if (a == "--records") records = v;
    else if (a == "--chunk-kb") chunkKB = v;
    else if (a == "--reps") reps = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }

  char tmpl[] = "/tmp/tw-bench-querylog-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  // A fixed seed repeats the same random draws from run to run, which keeps the logs alike; the
  // timestamps still follow the clock.
  std::mt19937 rng(42);
  // A small older file of 1 MiB beside the newest one, so the directory holds more than a single
  // log. The same generator goes on into the second file.
  std::ofstream(dir / "1000.log", std::ios::binary) << MakeLog(1 << 20, rng);
  const std::string newest = (dir / "2000.log").string();
  // The shift turns MiB into bytes: 50 becomes 52428800.
  const std::string text = MakeLog(static_cast<std::size_t>(mb) << 20, rng);
  std::ofstream(newest, std::ios::binary) << text;
  // Drops the final newline, then keeps what follows the last one left: "a\nb\n" becomes "a\nb"
  // and then "b". This is the newest record.
  std::string lastLine = text.substr(0, text.size() - 1);
  lastLine = lastLine.substr(lastLine.rfind('\n') + 1);

  auto lg = querylog::New(records, 10, 1024, dir.string(), logging::DiscardLogger());
  TimeTail(newest, records);  // warm the page cache for both
  std::vector<double> ours, tails;
  ReadRun last{};
  // Both sides take turns in one loop, so that a slow spell of the machine is likely to reach
  // both.
  for (long i = 0; i < reps; ++i) {
    last = TimeRead(lg, records, chunkKB);
    ours.push_back(last.ms);
    tails.push_back(TimeTail(newest, records));
  }
  // Removed before the check, so that the early return below leaves no files behind.
  fs::remove_all(dir);
  // The log must hand out the newest record first, hence the comparison with the file's last line.
  // A log too small to hold `records` records also ends here, with status 1 and no figure.
  if (last.rows != records || last.first != lastLine) {
    std::fprintf(stderr, "wrong result: %ld rows, first %s\n", last.rows, last.first.c_str());
    return 1;
  }
  const double o = Median(ours), t = Median(tails);
  fmt::print("query log: newest file {:.1f} MB, {} records read ({:.1f} MB), chunks of {} KiB, median of {}\n",
             static_cast<double>(text.size()) / (1 << 20), last.rows, static_cast<double>(last.bytes) / (1 << 20),
             chunkKB, reps);
  fmt::print("query log Read:       {:8.2f} ms (the first, in a process that had not read before: {:.2f} ms)\n", o,
             ours.front());
  fmt::print("tail -n {:<9} {:8.2f} ms\n", records, t);
  // A ratio below 1 means that the read beat tail: 30 ms against 40 ms prints 0.75. The goal is
  // only printed and does not affect the exit status.
  fmt::print("FIGURE: query log read vs tail -n: ratio {:.2f} (goal <= 1.5)\n", o / t);
  return 0;
}

// A 1,000,000-row query through Open/ExecSQL/Close/ProcessData into a pipe
// drained by a consumer thread, next to the native command-line client on the
// same query in the same run (psql \copy to /dev/null; mariadb --batch).
// Each measurement runs in a child process, so peak memory is its own.
//
// Needs the servers of scripts/test-servers (TW_* variables in the
// environment):
//   scripts/test-servers start /tmp/env; set -a; . /tmp/env; set +a
//   build/bin/bench_database [runs]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "database/database.h"
#include "tests/support/spawn.h"

namespace {

// Turns an unset variable into an empty string, since building a std::string from a null pointer
// is undefined. Callers therefore cannot tell unset from empty, and main treats both as having no
// servers.
std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

// The kernel's high-water mark of this process's resident memory. It only rises, so the difference
// of two readings is the growth of the peak between them. A status file without the line gives 0.
long HwmKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // The 6 skips "VmHWM:"; strtol then passes over the blanks and stops before the unit, so
    // "VmHWM:   5120 kB" gives 5120.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

struct Shape {
  const char* name;
  const char* pg;
  const char* my;
};
// Both queries of a shape must yield the same number of rows and columns, or the two databases'
// figures stop being comparable. The names also travel on the command line to the child, which
// looks them up with FindShape.
constexpr Shape kShapes[] = {
    {"integers", "SELECT g, g * 2, g % 1000, -g FROM generate_series(1, 1000000) g",
     "SELECT seq, seq * 2, seq % 1000, -seq FROM seq_1_to_1000000"},
    {"text", "SELECT md5(g::text), repeat('x', 40) || g FROM generate_series(1, 1000000) g",
     "SELECT MD5(seq), CONCAT(REPEAT('x', 40), seq) FROM seq_1_to_1000000"},
};

const Shape* FindShape(std::string_view name) {
  for (const auto& s : kShapes) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// Child: one driver run; prints "seconds hwm_delta_kib value_bytes rows".
int RunDriver(const std::string& kind, const Shape& shape) {
  // Read before the driver is created, so that what the program needed to start is left out of the
  // growth reported below.
  const long before = HwmKiB();
  const auto start = std::chrono::steady_clock::now();
  const bool pg = kind == "postgres";
  auto d = database::New();
  if (auto err = d->Open(services::ConnectionSettings{kind, Env("TW_DB_HOST"), Env(pg ? "TW_PG_PLAIN_PORT" : "TW_MY_PLAIN_PORT"),
                                        Env("TW_DB_USER"), Env("TW_DB_PASSWORD"), Env("TW_DB_NAME")})) {
    fmt::print(stderr, "open: {}\n", err.message());
    return 1;
  }
  pipeline::Pipe pipe(1024);
  // Accepts each metadata item and drops it, so only the row data is left to measure.
  support::Sender<tarnwell::Data::Metadata> meta([](tarnwell::Data::Metadata, std::stop_token) { return true; });
  auto rows = d->ExecSQL(pg ? shape.pg : shape.my, pipe, meta);
  if (!rows) {
    fmt::print(stderr, "exec: {}\n", rows.error().message());
    return 1;
  }
  (void)d->Close();
  // The connection is closed by now, yet the rows are still to be processed: ProcessData works
  // from what ExecSQL returned. This splits the run into fetching and turning the result into
  // chunks.
  const double execSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long execHwm = HwmKiB() - before;
  std::uint64_t seen = 0;
  std::thread consumer([&] {
    while (auto c = pipe.Next()) seen += c->size();
  });
  (void)d->ProcessData(pipe, *rows);
  // Ends the consumer's loop; without it Next would go on waiting and the join below would hang.
  // Only after the join may `seen` be read, as the consumer adds to it without a lock.
  pipe.CloseIn();
  consumer.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Counts single values, not rows: the integers shape has 4 columns, so 1,000,000 rows must give
  // 4,000,000.
  if (seen != rows->Rows() * rows->Columns()) {
    fmt::print(stderr, "consumer saw {} values, expected {}\n", seen, rows->Rows() * rows->Columns());
    return 1;
  }
  // The two figures for Open to Close follow the first four. The sscanf in main reads all six in
  // this order and with matching types, so change both together.
  fmt::print("{} {} {} {} {} {}\n", secs, HwmKiB() - before, rows->ValueBytes(), rows->Rows(), execSecs, execHwm);
  return 0;
}

// `ok` starts false, so each early return of Spawn already reads as a failure.
struct Child {
  double secs = 0;
  long maxrssKiB = 0;
  std::string out;
  bool ok = false;
};

// Runs argv with extra environment entries; stdout captured or discarded.
Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, bool capture) {
  Child c;
  int fds[2];
  // Close-on-exec keeps stray copies of the pipe out of the child; a leftover write end there
  // could hold off the end of file that the read loop waits for.
  if (pipe2(fds, O_CLOEXEC) != 0) return c;
  const auto start = std::chrono::steady_clock::now();
  support::testing::SpawnSpec spec;
  spec.argv = argv;
  spec.env = extraEnv;
  spec.out = capture ? fds[1] : -1;
  spec.outFile = capture ? "" : "/dev/null";
  auto pid = support::testing::Spawn(spec);
  // The parent's write end has to go before reading, or read would never report the end. Without
  // capture this was the last one, so the loop below ends at once.
  close(fds[1]);
  if (!pid) {
    close(fds[0]);
    return c;
  }
  // Drained before the wait: a child that fills the pipe would block in its write and never exit.
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) c.out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  rusage ru{};
  const int status = support::testing::Wait(*pid, &ru);
  // Runs from before the spawn to after the exit, so process start-up is included.
  c.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  c.maxrssKiB = ru.ru_maxrss;
  c.ok = status == 0;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmark starts itself again in this mode, once per measurement, which gives every driver
  // run a fresh high-water mark. An unknown shape ends with status 2.
  if (argc == 4 && std::strcmp(argv[1], "--run") == 0) {
    const Shape* s = FindShape(argv[3]);
    return s ? RunDriver(argv[2], *s) : 2;
  }
  if (Env("TW_DB_USER").empty()) {
    fmt::print("bench_database: no test servers (TW_* unset); start them with scripts/test-servers and source the file\n");
    return 0;
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string self = "/proc/self/exe";
  const std::string host = Env("TW_DB_HOST"), user = Env("TW_DB_USER"), db = Env("TW_DB_NAME");

  fmt::print("{:<9} {:<9} {:>8} {:>8} {:>6} | {:>9} {:>9} {:>6} | {:>10}\n", "kind", "shape", "ours s", "native s",
             "ratio", "peak MiB", "raw MiB", "ratio", "native MiB");
  int failures = 0;
  for (const std::string kind : {"postgres", "mysql"}) {
    for (const auto& shape : kShapes) {
      // The large start values make the first successful run the best one.
      double best = 1e9, bestNative = 1e9, bestExec = 0;
      long peak = 0, nativePeak = 0, peakExec = 0;
      double raw = 0;
      for (int i = 0; i < runs; ++i) {
        Child ours = Spawn({"/proc/self/exe", "--run", kind, shape.name}, {}, true);
        double secs = 0, bytes = 0, nrows = 0, execSecs = 0;
        long hwm = 0, execHwm = 0;
        // The row and byte counts are read as doubles, which hold whole numbers of this size
        // exactly. A failure ends the runs of this shape, but the other shapes still get their
        // turn.
        if (!ours.ok || std::sscanf(ours.out.c_str(), "%lf %ld %lf %lf %lf %ld", &secs, &hwm, &bytes, &nrows,
                                    &execSecs, &execHwm) != 6) {
          fmt::print(stderr, "driver run failed for {} {}\n", kind, shape.name);
          ++failures;
          break;
        }
        // Must come before `best` is lowered, as afterwards the comparison could not be true. It
        // keeps the fetch time of the fastest run, so that both times printed belong to the same
        // run.
        if (secs < best) {
          bestExec = execSecs;
        }
        best = std::min(best, secs);
        peakExec = std::max(peakExec, execHwm);
        // Times keep the best run, memory the worst.
        peak = std::max(peak, hwm);
        raw = bytes;
        Child native;
        if (kind == "postgres") {
          // The password goes through the environment, so psql neither prompts for it nor shows it
          // in its arguments. -X leaves out the user's psqlrc, which could change the result.
          native = Spawn({"psql", "-X", "-q", "-h", host, "-p", Env("TW_PG_PLAIN_PORT"), "-U", user, "-d", db, "-c",
                          fmt::format("\\copy ({}) to /dev/null csv", shape.pg)},
                         {"PGPASSWORD=" + Env("TW_DB_PASSWORD"), "PGSSLMODE=disable"}, false);
        } else {
          // The client accepts --no-defaults only as its first argument; it keeps local option
          // files from changing the run.
          native = Spawn({"mariadb", "--no-defaults", "--batch", "-h", host, "-P", Env("TW_MY_PLAIN_PORT"), "-u", user,
                          db, "-e", shape.my},
                         {"MYSQL_PWD=" + Env("TW_DB_PASSWORD")}, false);
        }
        if (!native.ok) {
          fmt::print(stderr, "native client failed for {} {}\n", kind, shape.name);
          ++failures;
          break;
        }
        bestNative = std::min(bestNative, native.secs);
        nativePeak = std::max(nativePeak, native.maxrssKiB);
      }
      // Bytes on one side, KiB on the other, both brought to MiB: a growth of 153600 KiB over
      // 78643200 value bytes is 150 / 75, a ratio of 2.00.
      const double rawMiB = raw / (1024.0 * 1024.0);
      const double peakMiB = static_cast<double>(peak) / 1024.0;
      fmt::print("{:<9} {:<9} {:>8.3f} {:>8.3f} {:>6.2f} | {:>9.1f} {:>9.1f} {:>6.2f} | {:>10.1f}\n", kind, shape.name,
                 best, bestNative, best / bestNative, peakMiB, rawMiB, rawMiB > 0 ? peakMiB / rawMiB : 0.0,
                 static_cast<double>(nativePeak) / 1024.0);
      fmt::print("{:<19} of which Open+ExecSQL+Close {:.3f} s, peak after ExecSQL {:.1f} MiB\n", "", bestExec,
                 static_cast<double>(peakExec) / 1024.0);
    }
  }
  fmt::print("goals: time ratio <= 1.3 (best of {} runs, the whole Open..ProcessData against the native client "
             "process), peak ratio <= 2.0 (VmHWM growth / value bytes)\n",
             runs);
  // Only failed runs change the status; a missed goal is just visible in the table.
  return failures ? 1 : 0;
}

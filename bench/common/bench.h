#pragma once
// What the process benchmarks share: where the built programs are, medians,
// the figure line, and small option parsing.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace bench {

// The directory of the running benchmark, where the other built programs
// are too. The test helpers find them through TW_BIN: set it when unset.
inline std::string UseOwnBinDir() {
  if (const char* dir = std::getenv("TW_BIN"); dir && *dir) return dir;
  std::error_code ec;
  const std::string dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
  ::setenv("TW_BIN", dir.c_str(), 1);
  return dir;
}

inline double Ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The CPU time (user + system) a finished child used, in milliseconds:
// steadier than its wall time on a shared machine.
inline double CpuMs(const rusage& u) {
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median of a[i] / b[i]: each pair ran back to back, so a drift in the
// machine's speed (a neighbour's load) reaches both sides of a pair alike,
// where the ratio of the two medians could take them from different spells.
inline double PairedRatio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (b[i] > 0) r.push_back(a[i] / b[i]);
  }
  return Median(std::move(r));
}

// The one line per figure that the note and the tools read.
inline void Figure(const std::string& what, double ratio, double goal) {
  fmt::print("FIGURE: {}: ratio {:.2f} (goal <= {})\n", what, ratio, goal);
}

// "--name VALUE" options; a wrong one ends the program with status 2.
class Options {
 public:
  Options(int argc, char** argv, std::string usage) : usage_(std::move(usage)) {
    for (int i = 1; i < argc; ++i) args_.emplace_back(argv[i]);
    if (!args_.empty() && (args_[0] == "--help" || args_[0] == "-h")) {
      fmt::print("{}", usage_);
      std::exit(0);
    }
    if (args_.size() % 2 != 0) Usage();
  }
  std::string Text(const std::string& name, const std::string& fallback) {
    for (std::size_t i = 0; i + 1 < args_.size(); i += 2) {
      if (args_[i] == name) {
        used_.push_back(name);
        return args_[i + 1];
      }
    }
    return fallback;
  }
  long Number(const std::string& name, long fallback, long min) {
    const std::string t = Text(name, "");
    if (t.empty()) return fallback;
    char* end = nullptr;
    const long v = std::strtol(t.c_str(), &end, 10);
    if (*end || v < min) Usage();
    return v;
  }
  // Ends the program when an option was given that nobody asked for.
  void Done() {
    for (std::size_t i = 0; i < args_.size(); i += 2) {
      if (std::find(used_.begin(), used_.end(), args_[i]) == used_.end()) Usage();
    }
  }

 private:
  [[noreturn]] void Usage() {
    fmt::print(stderr, "{}", usage_);
    std::exit(2);
  }
  std::string usage_;
  std::vector<std::string> args_;
  std::vector<std::string> used_;
};

}  // namespace bench

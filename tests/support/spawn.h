#pragma once
// Starting child processes for tests and benchmarks: one way to spawn a
// program (with its standard streams, working directory and extra
// environment) and one way to run a function in a forked child.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace testkit {

struct SpawnSpec {
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up on PATH
  std::vector<std::string> env;   // NAME=VALUE entries laid over this process's environment
  std::string cwd;                // the child's working directory; empty keeps ours
  // Descriptors that become the child's standard input, output and error;
  // -1 keeps ours. Any other descriptor should be close-on-exec.
  int in = -1, out = -1, err = -1;
  std::string outFile;  // when set, standard output goes to this file (created, truncated)
  std::string errFile;  // the same for standard error
};

// Starts the program; fails when it cannot be started.
support::Result<pid_t> Spawn(const SpawnSpec& spec);

// Runs `child` in a forked copy of this process, which exits with its
// result. Only for code that must run as a separate process without a
// program of its own (a server under another user id, say).
support::Result<pid_t> Fork(const std::function<int()>& child);

// One whole run of a program, as a benchmark times it.
struct Completed {
  int status = -1;                  // as Wait reports it
  std::string out;                  // standard output, unless the run sends it elsewhere
  rusage usage{};                   // the child's own (ru_maxrss: its peak resident set in KiB)
  std::chrono::nanoseconds took{};  // from before the start to after the wait
};

// Starts the program, writes `input` to its standard input and closes it
// (unless spec.in is set), collects its standard output (unless spec.out or
// spec.outFile is set) and waits for it to end.
support::Result<Completed> RunToEnd(SpawnSpec spec, std::string_view input);

// Waits for the child to end: its exit status, or -1 when a signal ended it.
// `usage`, when given, receives the child's resource use.
int Wait(pid_t pid, rusage* usage = nullptr);

}  // namespace testkit

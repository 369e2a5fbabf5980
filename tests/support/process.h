#pragma once
// Runs a built executable with arguments, standard input and a working
// directory, and collects what it printed.

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testkit {

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when killed by a signal
};

// `bin` is a file name under build/bin (TW_BIN), or an absolute path. `stdinData` is written and
// then standard input is closed, unless `keepStdinOpen`. `env` holds
// NAME=VALUE entries that replace or add to this process's environment for
// the child. `wrapper`, when given, is a command line that the program's
// path and arguments are appended to (to start it in another namespace,
// say). Safe to call from several threads at once.
Result Exec(const std::string& bin, const std::vector<std::string>& args, const std::string& stdinData,
           const std::string& cwd, bool keepStdinOpen = false, const std::vector<std::string>& env = {},
           const std::vector<std::string>& wrapper = {});

}  // namespace testkit

#pragma once
// The command-line application: the "Version" command, help and version
// flags, and the default action that serves one request.

#include <functional>
#include <string>
#include <vector>

#include "support/error.h"

namespace app {

// The default action; it gets the positional arguments left after flags.
using Execute = std::function<support::Error(const std::vector<std::string>&)>;

// Builds the command-line application and runs it on the full argument list
// (program path first). Everything it prints goes to standard output.
support::Error Create(const Execute& execute, const std::vector<std::string>& args);

// Process entry: runs the application; every path ends with status 0.
int Main(int argc, char** argv);

}  // namespace app

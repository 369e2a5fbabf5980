#pragma once
// What a helper process of the tests (devkit-receiver, the scripted TDS
// server) leaves in files while it runs: the first line of its standard
// output, which names the port it took, and the records it appends as JSON
// lines. Read while the process may still be writing.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace testkit {

// Checks `done` every 10 ms until it holds (true) or `timeout` has passed
// (false).
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Waits up to `limit` for the first whole line of `outFile`, the standard
// output of the child `pid`, and reads the port written after `prefix`
// there. Fails when the line begins otherwise, or when the child ends first
// (it is reaped then, and `pid` set to -1); `what` names the child in the
// errors.
support::Result<int> AnnouncedPort(pid_t& pid, const std::string& outFile, std::string_view prefix,
                                   std::chrono::milliseconds limit, std::string_view what);

// Every whole line of `path` as JSON, in file order (a line still being
// written waits for the next read; one that does not parse is a discarded
// value). Nothing while the file does not exist.
std::vector<nlohmann::json> ReadJsonLines(const std::string& path);

}  // namespace testkit

/*
 * Follows a child process through the files it writes, reading them afresh each time instead of
 * holding a pipe. Text counts only up to its last line feed, since the child may be in the middle
 * of a write.
 */
#include "tests/support/child_output.h"

#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace testkit {

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so `done` runs at least once even with a zero timeout.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

support::Result<int> AnnouncedPort(pid_t& pid, const std::string& outFile, std::string_view prefix,
                                   std::chrono::milliseconds limit, std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = ReadFile(outFile);
    // Without the line feed, a port of 8080 could be read as 80.
    if (const auto nl = out.find('\n'); nl != std::string::npos) {
      if (!out.starts_with(prefix)) return support::Fail(support::Error::Format("unexpected first line: {}", out));
      return std::atoi(out.substr(prefix.size(), nl - prefix.size()).c_str());
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The id is free for reuse once reaped, so the caller must not signal or wait for it again.
      pid = -1;
      return support::Fail(support::Error::Format("{} exited early: {}", what, out));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return support::Fail(support::Error::Format("{} did not start within {}s", what, limit.count() / 1000));
}

std::vector<nlohmann::json> ReadJsonLines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::string text = ReadFile(path);
  // With no line feed, rfind gives npos, and adding 1 wraps to 0, which empties the text.
  text.resize(text.rfind('\n') + 1);  // a line still being written is not complete yet
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

}  // namespace testkit

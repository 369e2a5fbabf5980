/*
 * Starts a program with its standard streams on pipes, feeds it the input and collects both
 * outputs in one poll loop, then waits for its exit status. Both outputs are drained together so
 * that a child filling one pipe is not held up while the other is read.
 */
#include "tests/support/process.h"

#include "tests/support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace testkit {

Result Exec(const std::string& bin, const std::vector<std::string>& args, const std::string& stdinData,
           const std::string& cwd, bool keepStdinOpen, const std::vector<std::string>& env,
           const std::vector<std::string>& wrapper) {
  const char* dir = std::getenv("TW_BIN");
  const std::string path = bin.starts_with('/') ? bin : std::string(dir ? dir : "bin") + "/" + bin;
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of children that other threads start; a stray copy of a
  // write end would hold back end-of-file.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  std::vector<std::string> argv = wrapper;
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnSpec spec;
  spec.argv = argv;
  spec.env = env;
  spec.cwd = cwd;
  spec.in = in[0];
  spec.out = out[1];
  spec.err = err[1];
  const auto pid = Spawn(spec);
  if (!pid) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    Result failed;
    failed.status = 127;  // as a shell reports a program it cannot start
    return failed;
  }
  // The child has its own copies. If the parent kept out[1] or err[1], the reads below would never
  // see end-of-file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A child may exit without reading its input; the write must then fail with an error, not kill
  // the test. The setting is process-wide and stays.
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  bool inOpen = true;
  // With nothing to write, the loop never reaches the close that follows the last byte.
  if (stdinData.empty() && !keepStdinOpen) {
    close(in[1]);
    inOpen = false;
  }
  Result r;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {err[0], POLLIN, 0};
    const bool wantWrite = inOpen && written < stdinData.size();
    if (wantWrite) fds[n++] = {in[1], POLLOUT, 0};
    // The minute starts afresh with each event, so it limits silence and not the whole run.
    if (poll(fds, static_cast<nfds_t>(n), 60000) <= 0) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in[1]) {
        const auto w = write(in[1], stdinData.data() + written, stdinData.size() - written);
        if (w <= 0) {
          close(in[1]);
          inOpen = false;
          continue;
        }
        written += static_cast<std::size_t>(w);
        if (written == stdinData.size() && !keepStdinOpen) {
          close(in[1]);
          inOpen = false;
        }
        continue;
      }
      char buf[65536];
      const auto got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        (fds[i].fd == out[0] ? outOpen : errOpen) = false;
        continue;
      }
      (fds[i].fd == out[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
    }
  }
  // Comes before Wait, so a child still reading its input gets end-of-file and can finish.
  if (inOpen) close(in[1]);
  close(out[0]);
  close(err[0]);
  r.status = Wait(*pid);
  // A sanitized child's report would otherwise stay in the captured text;
  // on our standard error it fails the test (cmake/Sanitizers.cmake).
  if (r.err.find("Sanitizer") != std::string::npos) std::cerr << bin << ": " << r.err << std::flush;
  return r;
}

}  // namespace testkit

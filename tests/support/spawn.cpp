/*
 * Runs child processes and waits for them. RunToEnd builds on the other two steps: it makes pipes
 * for the streams the caller left open, hands their far ends to Spawn, moves data through the near
 * ends in one poll loop, and then reaps the child with Wait. Descriptors it makes are closed on
 * each path out. A pid from Spawn or Fork stays the caller's to pass to Wait.
 */
#include "tests/support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace testkit {

support::Result<pid_t> Spawn(const SpawnSpec& spec) {
  if (spec.argv.empty()) return support::Fail(support::Error::New("spawn: no program"));
  std::vector<std::string> envs;
  // An entry of spec.env replaces ours of the same name (a child reads the
  // first one it finds).
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // The name keeps its '=', so an override PATHS=x does not displace our own PATH=/bin:
    // "PATHS=x" does not start with "PATH=".
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& o : spec.env) replaced = replaced || o.starts_with(name);
    if (!replaced) envs.emplace_back(entry);
  }
  envs.insert(envs.end(), spec.env.begin(), spec.env.end());
  // These arrays point into the strings of envs and argCopy, so neither vector may change between
  // here and the spawn call.
  std::vector<char*> envp, args;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = spec.argv;
  for (auto& a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const int fds[] = {spec.in, spec.out, spec.err};
  // The actions run in the child in the order added. dup2 leaves the copy without close-on-exec,
  // which is how a close-on-exec pipe end still reaches the child as 0, 1 or 2.
  for (int target = 0; target < 3; ++target)
    if (fds[target] >= 0) posix_spawn_file_actions_adddup2(&fa, fds[target], target);
  if (!spec.outFile.empty())
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, spec.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!spec.errFile.empty())
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, spec.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Added last, so relative outFile and errFile paths are opened from our directory, not from cwd.
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());
  pid_t pid = -1;
  // The error number is the return value; errno is not consulted.
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return support::Fail(support::Error::Format("starting {}: {}", spec.argv[0], std::strerror(rc)));
  return pid;
}

support::Result<pid_t> Fork(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  if (pid < 0) return support::Fail(support::Error::Format("fork: {}", std::strerror(errno)));
  // _exit skips the atexit handlers and stdio buffers copied from the parent, which would
  // otherwise run or be flushed twice. Only the low 8 bits of the result reach Wait: 256 arrives
  // as 0.
  if (pid == 0) ::_exit(child());
  return pid;
}

support::Result<Completed> RunToEnd(SpawnSpec spec, std::string_view input) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  const bool feed = spec.in < 0, collect = spec.out < 0 && spec.outFile.empty();
  if ((feed && pipe2(in, O_CLOEXEC) != 0) || (collect && pipe2(out, O_CLOEXEC) != 0)) {
    // Saved first because close may overwrite errno. Only the input pipe can be open here, since
    // the output pipe is made last.
    const int e = errno;
    for (int fd : {in[0], in[1]})
      if (fd >= 0) close(fd);
    return support::Fail(support::Error::Format("pipe: {}", std::strerror(e)));
  }
  if (feed) spec.in = in[0];
  if (collect) spec.out = out[1];
  // A child that stops reading must not kill us with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  Completed c;
  const auto start = std::chrono::steady_clock::now();
  auto pid = Spawn(spec);
  // The child has its own copies now. If we kept the write end of the output pipe, our read would
  // never see end of file and the loop below would not finish.
  if (feed) close(in[0]);
  if (collect) close(out[1]);
  if (!pid) {
    if (feed) close(in[1]);
    if (collect) close(out[0]);
    return support::Fail(pid.error());
  }
  int inFd = feed ? in[1] : -1, outFd = collect ? out[0] : -1;
  // With nothing to send, closing at once gives the child its end of file.
  if (inFd >= 0 && input.empty()) {
    close(inFd);
    inFd = -1;
  }
  // Both at once: a child may answer before it has read all of its input.
  while (inFd >= 0 || outFd >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd) {
        const ssize_t w = write(inFd, input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
        // Done when all input is sent, or when the child closed its end (EPIPE, as SIGPIPE is
        // ignored). EINTR and EAGAIN leave the descriptor for the next round.
        if ((w < 0 && errno != EINTR && errno != EAGAIN) || input.empty()) {
          close(inFd);
          inFd = -1;
        }
      } else {
        char buf[65536];
        const ssize_t r = read(outFd, buf, sizeof buf);
        if (r > 0) {
          c.out.append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          // A read of 0 means no process holds the write end any more, so the output is complete.
          close(outFd);
          outFd = -1;
        }
      }
    }
  }
  // Still open only when poll failed and broke the loop.
  if (inFd >= 0) close(inFd);
  if (outFd >= 0) close(outFd);
  // Reaped after the output is drained: a child blocked on a full pipe could not exit.
  c.status = Wait(*pid, &c.usage);
  c.took = std::chrono::steady_clock::now() - start;
  return c;
}

// Retries when a signal interrupts the wait. An exit with 3 gives 3; death by a signal and a
// failed wait both give -1.
int Wait(pid_t pid, rusage* usage) {
  int status = 0;
  pid_t got;
  do {
    got = usage ? ::wait4(pid, &status, 0, usage) : ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testkit

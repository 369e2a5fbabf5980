#include "tests/support/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace support::testing {

Result<pid_t> Spawn(const SpawnSpec& spec) {
  if (spec.argv.empty()) return Fail(Error::New("spawn: no program"));
  std::vector<std::string> envs;
  // An entry of spec.env replaces ours of the same name (a child reads the
  // first one it finds).
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& o : spec.env) replaced = replaced || o.starts_with(name);
    if (!replaced) envs.emplace_back(entry);
  }
  envs.insert(envs.end(), spec.env.begin(), spec.env.end());
  std::vector<char*> envp, args;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = spec.argv;
  for (auto& a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const int fds[] = {spec.in, spec.out, spec.err};
  for (int target = 0; target < 3; ++target)
    if (fds[target] >= 0) posix_spawn_file_actions_adddup2(&fa, fds[target], target);
  if (!spec.outFile.empty())
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, spec.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(Error::Format("starting {}: {}", spec.argv[0], std::strerror(rc)));
  return pid;
}

Result<pid_t> Fork(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::Format("fork: {}", std::strerror(errno)));
  if (pid == 0) ::_exit(child());
  return pid;
}

int Wait(pid_t pid, rusage* usage) {
  int status = 0;
  pid_t got;
  do {
    got = usage ? ::wait4(pid, &status, 0, usage) : ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace support::testing

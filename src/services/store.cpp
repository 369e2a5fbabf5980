#include "services/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include "services/services_json.h"
#include "support/files.h"
#include "support/links.h"
#include "support/os.h"
#include "support/path.h"
#include "support/process_alive.h"

namespace services {

const support::Error ErrConfigAlreadyExists = support::Error::New("config already exists");

namespace {

using support::Error;

support::Result<EncryptedServices> ReadConfigFile(const std::string& path) {
  auto data = support::ReadFile(support::CleanPath(path), kMaxFileBytes);
  if (!data) return support::Fail(data.error());
  return DecodeServices(*data);
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Replaces the file at `link` (or the file it links to) with `data` so that
// any reader sees either the old or the new content, never a partial one. A
// new file gets `mode` (before the umask); an existing one keeps its
// permission bits.
Error ReplaceFile(const std::string& link, std::string_view data, mode_t mode) {
  // Replacing a link itself would leave the file it points to stale.
  auto resolved = support::ResolveLinks(link);
  if (!resolved) return resolved.error();
  // The temporary file sits beside the target, so that the rename stays
  // within one directory and one file system.
  const std::string& path = *resolved;
  // mkstemp would force 0600; make the name ourselves so the umask applies.
  std::string tmp;
  support::UniqueFd fd;
  for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
    tmp = fmt::format("{}.tmp-{}-{}", path, ::getpid(), attempt);
    fd = support::UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | support::kOpenFlags, mode));
    if (fd.get() < 0 && errno != EEXIST) return support::PathError("open", tmp, errno);
  }
  if (fd.get() < 0) return support::PathError("open", tmp, EEXIST);
  const auto abandon = [&](Error e) {
    (void)fd.Close();  // the file is being thrown away: its close result does not matter
    ::unlink(tmp.c_str());
    return e;
  };
#ifndef _WIN32
  struct stat old{};
  if (::stat(path.c_str(), &old) == 0 && ::fchmod(fd.get(), old.st_mode & 07777) != 0) {
    return abandon(support::PathError("chmod", tmp, errno));
  }
#endif
  if (auto e = WriteAll(fd.get(), data, tmp)) return abandon(e);
  if (support::SyncFile(fd.get()) != 0) return abandon(support::PathError("sync", tmp, errno));
  if (fd.Close() != 0) return abandon(support::PathError("close", tmp, errno));
  if (support::RenameReplacing(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return support::PathError("rename", path, err);
  }
  // Make the rename itself durable; a failure here loses nothing already
  // visible, so it is not reported.
#ifndef _WIN32  // directories cannot be opened there; the rename is written through
  support::UniqueFd dir(::open(support::DirPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
#endif
  return {};
}

// The temporary files ReplaceFile names "FILE.tmp-PID-N", beside the file
// the path leads to, that a process killed while it replaced left behind
// (each a whole copy of the sealed settings, of services that may have been
// removed since): removed unless their process still runs.
void RemoveStaleTemporaries(const std::string& path) {
  auto target = support::ResolveLinks(path);
  if (!target) return;
  const std::string dir = support::DirPath(*target);
  const std::string prefix = support::BasePath(*target) + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    if (!name.starts_with(prefix)) continue;
    // PID-N, both decimal, nothing else.
    const std::string_view rest = name.substr(prefix.size());
    long pid = 0;
    unsigned attempt = 0;
    const auto p = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (p.ec != std::errc() || p.ptr == rest.data() + rest.size() || *p.ptr != '-') continue;
    const auto a = std::from_chars(p.ptr + 1, rest.data() + rest.size(), attempt);
    if (a.ec != std::errc() || a.ptr != rest.data() + rest.size() || a.ptr == p.ptr + 1) continue;
    if (!support::ProcessExists(pid)) ::unlink(support::JoinPath(dir, name).c_str());
  }
  ::closedir(d);
}

// Exclusive advisory lock held for one read-modify-write of the services
// file. It lives on a separate file because the services file itself is
// replaced by rename.
class FileLock {
 public:
  static support::Result<FileLock> Acquire(const std::string& path) {
    const std::string lockPath = path + ".lock";
    // flock needs no write access, so a read-only descriptor will do. A
    // link at its path is refused, never followed: whoever may write the
    // folder would otherwise have the plugin create a file wherever the
    // link points (as root, where the plugin runs as root).
    auto fd = support::OpenRegularFile(lockPath, O_RDONLY | O_CREAT, support::Links::kRefuse, 0644);
    if (!fd) return support::Fail(fd.error());
    if (support::LockExclusive(fd->get()) != 0) return support::Fail(support::PathError("lock", lockPath, errno));
    return FileLock(fd->release());
  }
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// Runs one locked read-modify-write. `change` edits the map and returns an
// error to abort without writing.
template <class F>
Error Modify(const std::string& path, F&& change) {
  if (path.empty()) {
    // Nothing configured: fail as reading it fails, without leaving a lock
    // file in the working directory.
    auto m = ReadConfigFile(path);
    return m ? support::PathError("open", path, ENOENT) : m.error();
  }
  auto lock = FileLock::Acquire(path);
  if (!lock) return lock.error();
  auto m = ReadConfigFile(path);
  if (!m) return m.error();
  if (auto e = change(*m)) return e;
  return ReplaceFile(path, EncodeServices(*m), 0644);
}

}  // namespace

Error FileStore::Add(const std::string& name, const EncryptedService& cfg) {
  return Modify(Path, [&](EncryptedServices& m) -> Error {
    if (m.contains(name)) return ErrConfigAlreadyExists;
    m.emplace(name, cfg);
    return {};
  });
}

Error FileStore::InitConfigFile() {
  RemoveStaleTemporaries(Path);
  struct stat st{};
  if (::stat(Path.c_str(), &st) == 0 || errno != ENOENT) return {};
  // Without a configured file there is nothing to create, and no lock file
  // belongs in the working directory.
  if (Path.empty()) return support::PathError("open", Path, ENOENT);
  auto lock = FileLock::Acquire(Path);
  if (!lock) return lock.error();
  // Another process may have created it while we waited for the lock.
  if (::stat(Path.c_str(), &st) == 0 || errno != ENOENT) return {};
  return ReplaceFile(Path, "{}", 0666);
}

support::Result<EncryptedService> FileStore::Read(const std::string& name) {
  auto m = ReadConfigFile(Path);
  if (!m) return support::Fail(m.error());
  const auto it = m->find(name);
  if (it == m->end()) return support::Fail(Error::New("config doesn't exist"));
  return it->second;
}

support::Result<EncryptedServices> FileStore::ReadAll() { return ReadConfigFile(Path); }

Error FileStore::Remove(const std::string& name) {
  return Modify(Path, [&](EncryptedServices& m) -> Error {
    if (m.erase(name) == 0) return Error::New("service doesn't exist");
    return {};
  });
}

Error FileStore::Update(const std::string& name, const EncryptedService& cfg) {
  return Modify(Path, [&](EncryptedServices& m) -> Error {
    const auto it = m.find(name);
    if (it == m.end()) return Error::New("config doesn't exist");
    it->second = cfg;
    return {};
  });
}

}  // namespace services

/*
 * Implements the file sink that starts a new file when the current one is full. Write opens the
 * file on demand, rotates first if the line would not fit, and then appends. Rotate renames the
 * file, prunes old ones and reopens the path. One mutex covers the descriptor and the size; Write
 * and Close take it, while Open, Rotate and Prune rely on Write holding it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "logging/line_writer.h"
#include "support/path.h"
#include "support/os.h"

namespace logging {
namespace {

// A plain size-rotating log file: when a line would take the file past its
// limit the file is renamed with a UTC time stamp and a new one started; old
// rotated files beyond the count or the age are removed.
class Rotating final : public Sink {
 public:
  // Zero does not mean unlimited: with zero backups every rotated file found is removed, and with
  // a zero size every line after a file's first causes a rotation.
  Rotating(std::string path, long long maxMB, long long backups, long long ageDays)
      : path_(std::move(path)), max_(maxMB * 1024 * 1024), backups_(backups), ageDays_(ageDays) {}
  ~Rotating() override { Close(); }

  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    if (fd_ < 0 && !Open()) return;
    // With a limit of 1 MB (1048576 bytes), a 100-byte line at size 1048500 rotates. An empty file
    // is never rotated, so a line longer than the limit is written whole into a fresh file.
    if (size_ + static_cast<long long>(line.size()) > max_ && size_ > 0) Rotate();
    // Rotate may have failed to reopen the path; the line is then dropped and the next Write tries
    // again.
    if (fd_ < 0) return;
    const auto n = ::write(fd_, line.data(), line.size());
    if (n > 0) size_ += n;
  }

  void Close() override {
    std::lock_guard lk(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool Open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | support::kOpenFlags, 0644);
    if (fd_ < 0) return false;
    struct stat st {};
    // Content left by an earlier run counts towards the limit.
    size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
    return true;
  }

  void Rotate() {
    ::close(fd_);
    // Close() cannot be used here: it would lock the mutex that Write already holds.
    fd_ = -1;
    const std::string dir = support::DirPath(path_);
    const std::string base = support::BasePath(path_);
    const auto dot = base.rfind('.');
    const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const std::tm tm = support::UtcTime(ts.tv_sec);
    // For "app.log" this gives a name like "app-2024-03-05T07-08-09.042.log". The zero padding
    // makes name order equal time order, which Prune depends on.
    const std::string rotated =
        support::JoinPath(dir, fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", stem, tm.tm_year + 1900,
                                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                           ts.tv_nsec / 1000000, ext));
    ::rename(path_.c_str(), rotated.c_str());
    Prune(dir, stem + "-", ext);
    Open();
  }

  void Prune(const std::string& dir, const std::string& prefix, const std::string& ext) {
    std::vector<std::string> old;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        // The current file never matches, since its stem is followed by the extension or nothing,
        // not by a dash.
        if (n.size() > prefix.size() + ext.size() && n.starts_with(prefix) && n.ends_with(ext)) old.push_back(n);
      }
      ::closedir(d);
    }
    // Stamped names sort by time.
    std::sort(old.begin(), old.end(), std::greater<>());
    const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(ageDays_) * 86400;
    for (std::size_t i = 0; i < old.size(); ++i) {
      const std::string p = support::JoinPath(dir, old[i]);
      struct stat st {};
      const bool tooOld = ::stat(p.c_str(), &st) == 0 && st.st_mtime < cutoff;
      // Index 0 is the newest, so with 2 backups the files from index 2 on go. Age is taken from
      // the modification time, not the stamp, and a file that cannot be examined does not count as
      // too old.
      if (static_cast<long long>(i) >= backups_ || tooOld) ::unlink(p.c_str());
    }
  }

  std::mutex mu_;
  std::string path_;
  long long max_, backups_, ageDays_;
  int fd_ = -1;
  long long size_ = 0;
};

}  // namespace

std::unique_ptr<Sink> RotatingFileSink(std::string path, long long maxSizeMB, long long maxBackups,
                                           long long maxAgeDays) {
  return std::make_unique<Rotating>(std::move(path), maxSizeMB, maxBackups, maxAgeDays);
}

}  // namespace logging

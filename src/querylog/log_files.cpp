/*
 * Turns a directory listing into the ordered list of log files that the query log appends to,
 * reads back and prunes. ListDir gathers the entries and marks directories and foreign files,
 * FilterLogFiles drops those and sorts the rest by number, and the LogFiles methods then answer by
 * position alone, so they hold only for a list in that order. Each list is a snapshot: a file in
 * it may be gone or replaced by the time a caller opens it.
 */
#include "querylog/log_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "support/file_owner.h"
#include "support/path.h"

namespace querylog {

std::optional<std::string> LogFiles::Newest() const {
  if (empty()) return std::nullopt;
  return front().name;
}

std::optional<std::string> LogFiles::Oldest() const {
  if (empty()) return std::nullopt;
  return back().name;
}

// Compares names, not numbers, since "5.log" and "+5.log" are two files with one number. An
// unknown name and the oldest file both give nullopt.
std::optional<std::string> LogFiles::Next(const std::string& name) const {
  for (std::size_t i = 0; i < size(); ++i) {
    if ((*this)[i].name == name) {
      if (i + 1 < size()) return (*this)[i + 1].name;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

// strconv.ParseInt(s, 10, 64): optional sign, at least one digit, nothing else.
std::optional<std::int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Stops an empty stem (the file ".log"), a bare sign and a doubled one such as "+-1".
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  // Parse the magnitude as unsigned so that INT64_MIN is accepted.
  std::uint64_t mag = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  // A number past 64 bits sets ec; trailing text leaves p short of the end, as "1.5" stops at the
  // dot.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (neg) {
    if (mag > kMax + 1) return std::nullopt;
    // The magnitude 2^63 does not fit in int64_t, so it cannot be cast and then negated like the
    // others.
    return mag == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
  }
  if (mag > kMax) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

}  // namespace

LogFiles FilterLogFiles(const std::vector<DirEntry>& entries) {
  constexpr std::string_view kExt = ".log";
  LogFiles files;
  for (const auto& e : entries) {
    if (e.isDir || e.foreign) continue;
    std::string_view n = e.name;
    if (n.size() < kExt.size() || n.substr(n.size() - kExt.size()) != kExt) continue;
    const auto num = ParseInt64(n.substr(0, n.size() - kExt.size()));
    if (!num) continue;
    files.push_back({e.name, std::chrono::sys_seconds(std::chrono::seconds(*num))});
  }
  // With ListDir's name order as input, "+5.log" comes before "5.log", because '+' sorts below the
  // digits.
  std::stable_sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.time > b.time; });
  return files;
}

support::Result<std::optional<std::vector<DirEntry>>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    return support::Fail(support::PathError("open", dir, err));
  }
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart. It is saved below before closedir can change it.
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (!ent) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return support::Fail(support::PathError("readdir", dir, err));
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
#ifdef _WIN32
    // MinGW's directory entries carry no type.
    struct stat st{};
    const bool isDir = ::stat(support::JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
#else
    // A link is not a directory here, even when it points to one; the fallback for file systems
    // that report no type keeps to that by not following links.
    bool isDir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) isDir = S_ISDIR(st.st_mode);
    }
#endif
    // Another user may have laid a file of theirs in a folder anyone can
    // write: it is not this log's, and is neither read, appended to nor
    // removed.
    const bool foreign = !isDir && name.ends_with(".log") && !support::PathOwnedByProcessUser(support::JoinPath(dir, name));
    out.push_back({std::string(name), isDir, foreign});
  }
  // readdir promises no order, so sorting is what makes the result repeatable.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

support::Error MkdirAll(const std::string& dir) {
  const std::string path = support::CleanPath(dir);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return support::PathError("mkdir", path, ENOTDIR);
  }
  const std::string parent = support::DirPath(path);
  // The root is its own parent, which ends the recursion. For "a/b" with neither present, "a" is
  // made first, then "b".
  if (parent != path) {
    if (auto e = MkdirAll(parent)) return e;
  }
#ifdef _WIN32
  const int made = ::mkdir(path.c_str());
#else
  const int made = ::mkdir(path.c_str(), 0777);
#endif
  if (made != 0) {
    const int err = errno;
    // Someone else may have made it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return support::PathError("mkdir", path, err);
  }
  return {};
}

}  // namespace querylog

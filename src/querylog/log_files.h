#pragma once
// The query log directory: files named "<unix seconds>.log", ordered by the
// number in the name (never by file system time stamps).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"

namespace querylog {

struct File {
  std::string name;        // file name without directory
  std::chrono::sys_seconds time;  // the instant named by the number
};

// Log files, newest first.
class LogFiles : public std::vector<File> {
 public:
  using std::vector<File>::vector;
  std::optional<std::string> Newest() const;
  std::optional<std::string> Oldest() const;
  // The next older file after the one named exactly `name`.
  std::optional<std::string> Next(const std::string& name) const;
};

struct DirEntry {
  std::string name;
  bool isDir = false;
  // Named like a log file, but another user's (support/file_owner.h).
  bool foreign = false;
};

// The entries of a listing that are log files: not a directory, not
// another user's, a name ending in ".log" whose stem is a signed 64-bit
// decimal (optional sign).
// Sorted newest first; files with equal numbers keep their listing order.
// Nothing is deleted: the other entries are left out of the list.
LogFiles FilterLogFiles(const std::vector<DirEntry>& entries);

// Lists a directory sorted by name; nothing (no error) when the directory
// does not exist, which the callers each treat in their own way. Entries
// named "*.log" that this process's user does not own are marked foreign.
support::Result<std::optional<std::vector<DirEntry>>> ListDir(const std::string& dir);

// Creates `dir` and its missing parents with permission bits 0777 (before the
// umask).
support::Error MkdirAll(const std::string& dir);

}  // namespace querylog

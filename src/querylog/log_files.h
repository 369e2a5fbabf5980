#pragma once
// The query log directory: files named "<unix seconds>.log", ordered by the
// number in the name (never by file system time stamps).

#include <chrono>
#include <cstdint>
#include <expected>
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
};

// Keeps the entries that are log files: not a directory, a name ending in
// ".log" whose stem is a signed 64-bit decimal (optional sign). Sorted newest
// first; files with equal numbers keep their listing order.
LogFiles Prune(const std::vector<DirEntry>& entries);

// Lists a directory sorted by name. The error keeps errno for callers that
// must tell a missing directory from other failures.
struct ListError {
  support::Error err;
  int errnum = 0;
};
std::expected<std::vector<DirEntry>, ListError> ListDir(const std::string& dir);

// Creates `dir` and its missing parents with permission bits 0777 (before the
// umask).
support::Error MkdirAll(const std::string& dir);

}  // namespace querylog

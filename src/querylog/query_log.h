#pragma once
// The query log: one line per executed query, in size-rotated files of one
// directory, with retention and a newest-first reader.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "querylog/log_files.h"
#include "logging/logger.h"
#include "pipeline/pipe.h"
#include "support/error.h"

namespace querylog {

using Clock = std::chrono::system_clock;

// Sent by a file scan that reached the start of its file before the asked
// number of records; compare with ==.
extern const support::Error ErrTooFewRecords;

class QueryLog {
 public:
  virtual ~QueryLog() = default;
  // Deletes the oldest log files beyond the number to keep.
  virtual support::Error Clean() = 0;
  // Appends one record; `err` is the query's failure (null on success).
  virtual support::Error Print(Clock::time_point start, Clock::time_point end, std::string_view service,
                               std::string_view query, const support::Error& err) = 0;
  // Pushes the newest `count` records (0: the default count) into the pipe,
  // newest first, and closes its input on success. On failure the input is
  // left open for the caller to close after reporting.
  virtual support::Error Read(std::int64_t count, pipeline::Pipe pipe) = 0;
};

// The file-backed query log. A plain value; copies use the same directory.
class FileQueryLog final : public QueryLog {
 public:
  FileQueryLog(std::int64_t defaultRecordsCount, std::int64_t keepLogFiles, std::int64_t maxFileSizeKB,
         std::string logsDirPath, logging::Logger& log)
      : defaultRecordsCount(defaultRecordsCount),
        keepLogFiles(keepLogFiles),
        maxFileSizeKB(maxFileSizeKB),
        logsDirPath(std::move(logsDirPath)),
        log_(&log) {}

  support::Error Clean() override;
  support::Error Print(Clock::time_point start, Clock::time_point end, std::string_view service,
                       std::string_view query, const support::Error& err) override;
  support::Error Read(std::int64_t count, pipeline::Pipe pipe) override;

  std::int64_t defaultRecordsCount;
  std::int64_t keepLogFiles;
  std::int64_t maxFileSizeKB;  // a file this large (in KiB, rounded down) takes no more records
  std::string logsDirPath;
  // Bytes Read takes per step of its backward scan. Only tests and fuzzing
  // change it, so that records cross block boundaries in small files.
  static constexpr std::size_t kReadBlockSize = 64 * 1024;
  std::size_t readBlockSize = kReadBlockSize;

 private:
  logging::Logger* log_;  // diagnostic lines (close failures)
};

inline FileQueryLog New(std::int64_t defaultRecordsCount, std::int64_t keepLogFiles, std::int64_t maxFileSizeKB,
                  std::string logsDirPath, logging::Logger& log) {
  return FileQueryLog(defaultRecordsCount, keepLogFiles, maxFileSizeKB, std::move(logsDirPath), log);
}

// One record line, line feed included: the local time stamp of `now`, then
// "(service) START: [..] END: [..] - STATUS: "..." - QUERY: "..." - ERROR: "..."".
std::string FormatRecord(Clock::time_point now, Clock::time_point start, Clock::time_point end,
                         std::string_view service, std::string_view query, const support::Error& err);

}  // namespace querylog

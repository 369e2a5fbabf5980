#include "querylog/query_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "support/file_owner.h"
#include "support/files.h"
#include "support/gotext.h"
#include "support/path.h"
#include "support/os.h"

namespace querylog {

const support::Error ErrTooFewRecords = support::Error::New("too few records");

namespace {

using support::Error;
using support::PathError;

std::tm LocalTime(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  return support::LocalTime(secs);
}

// An open log file: its descriptor and the path its errors name.
struct LogFile {
  support::UniqueFd fd;
  std::string path;
};

// A new file named after the current second. If that name is taken (the
// newest file filled up within the second it was made), the next free
// number is used: the existing file is never truncated, and readers still
// see the files in creation order.
//
// Log files are created 0666 and the folder 0777 (MkdirAll), both before
// the umask: the plugin restricts neither, so who else may read the
// recorded queries is left to the installation, through its umask and the
// folder it configures.
support::Result<std::unique_ptr<LogFile>> NewLogFile(const std::string& dir, Clock::time_point now) {
  std::int64_t n = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  for (int attempt = 0;; ++attempt, ++n) {
    const std::string path = support::JoinPath(dir, fmt::format("{}.log", n));
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | support::kOpenFlags, 0666);
    if (fd >= 0) return std::make_unique<LogFile>(LogFile{support::UniqueFd(fd), path});
    if (errno != EEXIST || attempt >= 10000) return support::Fail(PathError("open", path, errno));
  }
}

// Where the file's last line end is (LF or CR), or -1 when it has none,
// looking back from byte `size` - 1 through `buf` in blocks.
support::Result<std::int64_t> LastLineEnd(int fd, const std::string& path, std::int64_t size, char* buf,
                                          std::size_t block) {
  for (std::int64_t hi = size; hi > 0;) {
    const std::int64_t lo = hi > static_cast<std::int64_t>(block) ? hi - static_cast<std::int64_t>(block) : 0;
    const auto len = static_cast<std::size_t>(hi - lo);
    std::size_t done = 0;
    while (done < len) {
      const auto n = support::ReadAt(fd, buf + done, len - done, lo + static_cast<std::int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return support::Fail(PathError("read", path, errno));
      if (n == 0) return support::Fail(Error::Format("read {}: unexpected end of file", path));
      done += static_cast<std::size_t>(n);
    }
    for (std::size_t i = len; i-- > 0;) {
      if (buf[i] == '\n' || buf[i] == '\r') return lo + static_cast<std::int64_t>(i);
    }
    hi = lo;
  }
  return -1;
}

// A record reaches its file whole or not at all, one append at a time
// among all processes (the file's lock, which only appenders take):
// - a tail without a line end is a record whose process was killed while
//   it wrote: it is cut before the next one goes after it;
// - a short append (a full disk, a quota) is cut back, so the file ends
//   with its last whole record.
// The descriptor appends (O_APPEND), so the record lands at the end
// wherever that is.
Error Append(LogFile& file, std::string_view line, std::size_t block, logging::Logger& log) {
  const int fd = file.fd.get();
  if (support::LockExclusive(fd) != 0) return PathError("lock", file.path, errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return PathError("stat", file.path, errno);
  std::int64_t size = st.st_size;
  if (size > 0) {
    char last = 0;
    if (support::ReadAt(fd, &last, 1, size - 1) != 1) return PathError("read", file.path, errno ? errno : EIO);
    if (last != '\n' && last != '\r') {
      std::unique_ptr<char[]> buf(new char[block]);
      auto lineEnd = LastLineEnd(fd, file.path, size, buf.get(), block);
      if (!lineEnd) return lineEnd.error();
      const std::int64_t whole = *lineEnd + 1;
      if (support::TruncateFile(fd, whole) != 0) return PathError("truncate", file.path, errno);
      log.Warnf("cut a record left unfinished at the end of {} ({} bytes)", file.path, size - whole);
      size = whole;
    }
  }
  // A short write goes on (no one else appends meanwhile): the next one
  // says why, when it fails.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int why = n < 0 ? errno : EIO;
    if (done > 0 && support::TruncateFile(fd, size) != 0) {
      log.Errorf("failed to cut {} back to its last whole record: {}", file.path, PathError("truncate", file.path, errno));
    }
    return PathError("write", file.path, why);
  }
  return {};
}

// Lists the log directory, creating it when it is missing.
support::Result<std::vector<DirEntry>> ListOrCreate(const std::string& dir) {
  auto entries = ListDir(dir);
  if (!entries) return support::Fail(entries.error());
  if (*entries) return std::move(**entries);
  if (auto e = MkdirAll(dir)) return support::Fail(e);
  return std::vector<DirEntry>{};
}

}  // namespace

std::string FormatRecord(Clock::time_point now, Clock::time_point start, Clock::time_point end,
                         std::string_view service, std::string_view query, const Error& err) {
  const std::tm w = LocalTime(now), s = LocalTime(start), e = LocalTime(end);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", w.tm_year + 1900, w.tm_mon + 1, w.tm_mday,
                                 w.tm_hour, w.tm_min, w.tm_sec);
  fmt::format_to(std::back_inserter(line),
                 "({}) START: [{:04}-{:02}-{:02}T{:02}:{:02}:{:02}] END: [{:04}-{:02}-{:02}T{:02}:{:02}:{:02}]"
                 " - STATUS: {} - QUERY: {} - ERROR: {}\n",
                 service, s.tm_year + 1900, s.tm_mon + 1, s.tm_mday, s.tm_hour, s.tm_min, s.tm_sec,
                 e.tm_year + 1900, e.tm_mon + 1, e.tm_mday, e.tm_hour, e.tm_min, e.tm_sec,
                 support::Quote(err ? "FAILED" : "SUCCESS"), support::Quote(query), support::Quote(err.message()));
  return line;
}

Error FileQueryLog::Print(Clock::time_point start, Clock::time_point end, std::string_view service,
                    std::string_view query, const Error& err) {
  auto entries = ListOrCreate(logsDirPath);
  if (!entries) return entries.error();
  const auto now = Clock::now();

  std::unique_ptr<LogFile> file;
  if (const auto newest = FilterLogFiles(*entries).Newest()) {
    const std::string path = support::JoinPath(logsDirPath, *newest);
    // Only a regular file in the folder itself takes records: a link would
    // append them wherever it points, and a FIFO would take them nowhere.
    // The file was listed a moment ago; should it have gone since, it is
    // made again (mode 0777 before the umask).
    auto fd = support::OpenRegularFile(path, O_RDWR | O_APPEND | O_CREAT, support::Links::kRefuse, 0777);
    if (!fd) return fd.error();
    file = std::make_unique<LogFile>(LogFile{std::move(*fd), path});
    struct stat st{};
    if (::fstat(file->fd.get(), &st) != 0) return PathError("stat", path, errno);
    // Replaced by another user's since it was listed: a file of its own.
    if (st.st_size / 1024 >= maxFileSizeKB || !support::OwnedByProcessUser(file->fd.get())) file.reset();
  }
  if (!file) {
    auto created = NewLogFile(logsDirPath, now);
    if (!created) return created.error();
    file = std::move(*created);
  }

  const std::string line = FormatRecord(now, start, end, service, query, err);
  const Error result = Append(*file, line, readBlockSize, *log_);
  if (auto e = file->fd.Close(file->path)) log_->Errorf("failed to close logfile: {}", e);
  return result;
}

Error FileQueryLog::Clean() {
  for (;;) {
    auto entries = ListDir(logsDirPath);
    if (!entries) return entries.error();
    if (!*entries) return {};  // no folder: nothing to clean
    const LogFiles files = FilterLogFiles(**entries);
    if (keepLogFiles >= static_cast<std::int64_t>(files.size())) return {};
    const auto oldest = files.Oldest();
    if (!oldest) return Error::New("old log files are exist, but cannot be found");
    const std::string path = support::JoinPath(logsDirPath, *oldest);
    // Checked again right before: it may have been replaced since.
    if (!support::PathOwnedByProcessUser(path)) continue;
    if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  }
}

namespace {


// Finds the last line end ('\n' or '\r') below `hi`, remembering the last
// line feed seen so that a block of CR-only records is not rescanned.
class LineEndFinder {
 public:
  explicit LineEndFinder(const char* lo) : lo_(lo) {}
  const char* Last(const char* hi) {
    if (!lfKnown_ || (lf_ && lf_ >= hi)) {
      lf_ = static_cast<const char*>(support::FindLast(lo_, '\n', static_cast<std::size_t>(hi - lo_)));
      lfKnown_ = true;
    }
    const char* from = lf_ ? lf_ + 1 : lo_;
    const char* cr = static_cast<const char*>(support::FindLast(from, '\r', static_cast<std::size_t>(hi - from)));
    return cr ? cr : lf_;
  }

 private:
  const char* lo_;
  const char* lf_ = nullptr;
  bool lfKnown_ = false;
};

// Reads one file backwards and pushes its records, newest first, into the
// pipe. This is the classic scan that examines one byte at a time from the
// byte before the last one towards the start, done in blocks: the records,
// their order and the failures are the same.
//  - a line end (LF or CR) closes a record, which may be empty;
//  - reaching the first byte inside a record delivers it and ends with
//    "too few records";
//  - a first byte that is itself a line end (or a file under two bytes)
//    makes the scan step before the start, which fails as a seek would.
class Scanner {
 public:
  explicit Scanner(std::size_t block) : block_(block > 0 ? block : 1), buf_(new char[block_]) {}

  // Null once `count` records went out or the pipe stopped taking them;
  // ErrTooFewRecords when the start of the file came first; else the failure.
  Error Run(int fd, const std::string& path, std::int64_t count, pipeline::Pipe& pipe) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
    std::int64_t sent = 0;
    carry_.clear();
    // What follows the last line end is a record still being written, or
    // one whose process was killed while it wrote: no record. A file with
    // no line end at all has no records.
    std::int64_t size = st.st_size;
    if (size > 0) {
      auto lineEnd = LastLineEnd(fd, path, size, buf_.get(), block_);
      if (!lineEnd) return lineEnd.error();
      if (*lineEnd < 0) return ErrTooFewRecords;
      size = *lineEnd + 1;
    }
    // Bytes [0, size-2] are examined; the last byte never is.
    std::int64_t hi = size - 1;
    while (hi > 0) {
      const auto block = static_cast<std::int64_t>(block_);
      const std::int64_t lo = hi > block ? hi - block : 0;
      const std::size_t len = static_cast<std::size_t>(hi - lo);
      if (auto e = ReadAt(fd, path, lo, len)) return e;
      const char* base = buf_.get();
      LineEndFinder finder(base);
      const char* p = base + len;  // end of the unexamined part of this block
      while (p > base) {
        const char* eol = finder.Last(p);
        if (!eol) {
          if (lo == 0) {
            // The first byte of the file belongs to a record: it is the
            // oldest one, and there is nothing before it.
            if (!Deliver(base, p, pipe)) return {};  // cancelled
            return ErrTooFewRecords;
          }
          carry_.emplace_back(base, p);
          break;
        }
        if (!Deliver(eol + 1, p, pipe)) return {};  // cancelled
        if (++sent == count) return {};
        p = eol;
      }
      hi = lo;
    }
    return PathError("seek", path, EINVAL);
  }

 private:
  Error ReadAt(int fd, const std::string& path, std::int64_t off, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
      const ssize_t n = support::ReadAt(fd, buf_.get() + done, len - done, off + static_cast<std::int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return PathError("read", path, errno);
      if (n == 0) return Error::Format("read {}: unexpected end of file", path);
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Pushes the record made of [b, e) followed by the pieces carried over
  // from later blocks. False when the pipe no longer takes records.
  bool Deliver(const char* b, const char* e, pipeline::Pipe& pipe) {
    if (carry_.empty()) {
      const std::string_view rec(b, static_cast<std::size_t>(e - b));
      return pipe.Put({Fit(rec)});
    }
    std::string rec(b, e);
    for (auto it = carry_.rbegin(); it != carry_.rend(); ++it) rec += *it;
    carry_.clear();
    return pipe.Put({Fit(rec)});
  }

  // A record that alone would pass what a receiver takes in one message
  // (gRPC's 4 MiB: a query of several megabytes makes one) goes cut to that
  // size, short of a UTF-8 sequence it would split, so that the records
  // around it still arrive.
  static std::string_view Fit(std::string_view rec) {
    constexpr std::size_t kMost = pipeline::Pipe::kMaxWireBytes - pipeline::Chunk::kMaxHeader;
    if (rec.size() <= kMost) return rec;
    std::size_t n = kMost;
    while (n > 0 && (static_cast<unsigned char>(rec[n]) & 0xC0) == 0x80) --n;
    return rec.substr(0, n);
  }

  std::size_t block_;
  std::unique_ptr<char[]> buf_;
  std::vector<std::string> carry_;  // later parts of the pending record, newest block first
};

}  // namespace

Error FileQueryLog::Read(std::int64_t count, pipeline::Pipe pipe) {
  if (count == 0) count = defaultRecordsCount;

  LogFiles files;
  auto entries = ListDir(logsDirPath);
  if (entries && *entries) {
    files = FilterLogFiles(**entries);
  } else if (entries) {
    if (auto e = MkdirAll(logsDirPath)) return e;
  }
  // Any other listing failure (a folder this user may not list, say) is not
  // reported: it reads as an empty folder, and the reporting service gets
  // "no log files found" and a successful call, as for a folder without
  // logs. Reading only shows the log; Print, which must not lose a record
  // unnoticed, fails instead.

  auto name = files.Newest();
  if (!name) {
    pipe.Put({"no log files found"});
    pipe.CloseIn();
    return {};
  }

  Scanner scanner(readBlockSize);
  for (;;) {
    const std::string path = support::JoinPath(logsDirPath, support::CleanPath(*name));
    // A link or FIFO named like a log file fails the read as any file that
    // cannot be opened does; its records, if any, are not this log's.
    auto file = support::OpenRegularFile(path, O_RDONLY, support::Links::kRefuse);
    if (!file) return file.error();

    // Replaced by another user's since it was listed: its lines are not
    // this log's records.
    const Error end = support::OwnedByProcessUser(file->get()) ? scanner.Run(file->get(), path, count, pipe)
                                                                : ErrTooFewRecords;
    if (auto e = file->Close(path)) log_->Warnf("failed to close file: {}", e);

    if (!end.Is(ErrTooFewRecords)) {
      if (end) return end;
      pipe.CloseIn();
      return {};
    }
    // The count starts afresh in the next older file.
    name = files.Next(*name);
    if (!name) {
      pipe.CloseIn();
      return {};
    }
  }
}

}  // namespace querylog

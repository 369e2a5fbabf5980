// The query log's newest-first reader over arbitrary file contents. Input:
// one byte for the record count, one for a tiny scan block (1 to 16 bytes,
// so that records cross blocks), one for where an older second file ends,
// then the contents. The records and the outcome must be the same with the
// tiny block and the usual one, and the same as a scan that looks at one
// byte at a time, as the reader's contract spells it out.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "logging/logger.h"
#include "querylog/query_log.h"
#include "support/path.h"

namespace {

struct Outcome {
  std::vector<std::string> records;
  std::string error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// One folder per process, removed at exit. Held by a pointer that is never
// freed, so that it outlives the exit handler.
const std::string& Dir() {
  static const std::string* const dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto* d = new std::string(std::string(tmp && *tmp ? tmp : "/tmp") + "/tw-fuzz-querylog-XXXXXX");
    FUZZ_CHECK(::mkdtemp(d->data()) != nullptr, "temporary folder");
    std::atexit([] { std::filesystem::remove_all(Dir()); });
    return d;
  }();
  return *dir;
}

void WriteFile(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0, "log file");
  FUZZ_CHECK(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), "log file");
  ::close(fd);
}

Outcome Read(std::int64_t count, std::size_t block) {
  static logging::Discard log;
  auto lg = querylog::New(/*defaultRecordsCount=*/3, /*keepLogFiles=*/10, /*maxFileSizeKB=*/1024, Dir(), log);
  lg.readBlockSize = block;
  Outcome out;
  pipeline::Pipe pipe(1);
  pipe.DeliverTo({support::Sender<pipeline::Chunk>([&out](pipeline::Chunk c, std::stop_token) {
                    for (std::string_view r : c) out.records.emplace_back(r);
                    return true;
                  }),
                  [] {}});
  out.error = lg.Read(count, pipe).message();
  pipe.CloseIn();
  return out;
}

enum class End { Count, TooFew, Seek };

// One file, one byte at a time from the byte before the last one; what
// follows its last line end is no record, and a file without one has none.
End ScanOne(std::string_view f, std::int64_t count, std::vector<std::string>& out) {
  if (!f.empty()) {
    const auto lineEnd = f.find_last_of("\r\n");
    if (lineEnd == std::string_view::npos) return End::TooFew;
    f = f.substr(0, lineEnd + 1);
  }
  if (f.size() < 2) return End::Seek;
  std::size_t end = f.size() - 1;
  std::int64_t sent = 0;
  for (std::size_t i = f.size() - 1; i-- > 0;) {
    if (f[i] == '\n' || f[i] == '\r') {
      out.emplace_back(f.substr(i + 1, end - i - 1));
      end = i;
      if (++sent == count) return End::Count;
    } else if (i == 0) {
      out.emplace_back(f.substr(0, end));
      return End::TooFew;
    }
  }
  return End::Seek;
}

// The files newest first; the count starts afresh in each.
Outcome Reference(const std::vector<std::pair<std::string, std::string_view>>& files, std::int64_t count) {
  Outcome out;
  if (count == 0) count = 3;
  for (const auto& [path, content] : files) {
    const End end = ScanOne(content, count, out.records);
    if (end == End::Count) return out;
    if (end == End::Seek) {
      out.error = support::PathError("seek", path, EINVAL).message();
      return out;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return -1;
  const std::int64_t count = data[0] == 0xFF ? -1 : data[0] % 16;  // -1: every record
  const std::size_t block = 1 + data[1] % 16;
  const std::string_view contents = fuzz::Text(data + 3, size - 3);
  const std::size_t split = data[2] == 0 ? 0 : contents.size() * data[2] / 256;

  std::filesystem::remove(Dir() + "/100.log");
  std::vector<std::pair<std::string, std::string_view>> files;  // newest first
  files.emplace_back(Dir() + "/200.log", contents.substr(split));
  if (split > 0) files.emplace_back(Dir() + "/100.log", contents.substr(0, split));
  for (const auto& [path, content] : files) WriteFile(path, content);

  const Outcome tiny = Read(count, block);
  const Outcome usual = Read(count, querylog::FileQueryLog::kReadBlockSize);
  FUZZ_CHECK(tiny == usual, "records depend on the scan block");
  FUZZ_CHECK(usual == Reference(files, count), "records differ from the byte-at-a-time scan");
  return 0;
}

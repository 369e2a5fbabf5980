#include "querylog/query_log.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/recording_logger.h"
#include "tests/support/temp_dir.h"

namespace querylog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Error;

using testkit::ReadFile;
using testkit::WriteFile;

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> LogNames(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

class DblogTest : public ::testing::Test {
 protected:
  FileQueryLog Make(std::int64_t maxKB, std::int64_t keep = 10, std::int64_t defCount = 2) {
    return New(defCount, keep, maxKB, dir_.string(), rec_);
  }

  struct ReadOut {
    std::vector<std::string> rows;
    Error err;
  };
  // Reads through a real pipe drained by another thread, closing the input
  // on failure as the request handler does.
  ReadOut ReadRows(FileQueryLog& lg, std::int64_t count) {
    pipeline::Pipe p(1);
    auto drained = std::async(std::launch::async, [p]() mutable {
      std::vector<std::string> rows;
      while (auto c = p.Next())
        for (const std::string_view v : *c) rows.emplace_back(v);
      return rows;
    });
    ReadOut out;
    out.err = lg.Read(count, p);
    if (out.err) {
      EXPECT_TRUE(p.Put({"input still open"}));
      p.CloseIn();
    }
    out.rows = drained.get();
    if (out.err) {
      EXPECT_EQ(out.rows.back(), "input still open");
      out.rows.pop_back();
    }
    return out;
  }

  const testkit::TempDir tmp_;
  const fs::path root_ = tmp_.path();
  fs::path dir_ = root_ / "logs";
  testkit::Recorder rec_;
};

TEST(FormatRecord, WritesTheRecordLine) {
  ::setenv("TZ", "XST-3", 1);  // UTC+3 without daylight saving: local time must differ from UTC
  ::tzset();
  const auto at = [](std::int64_t unix) { return Clock::time_point(std::chrono::seconds(unix)); };
  const auto end = at(1620026107);  // 2021-05-03 07:15:07 UTC
  struct Case {
    std::string service, query;
    Error err;
    std::string want;
  } cases[] = {
      {"sales", "select 1", {},
       "2021/05/03 10:15:07 (sales) START: [2021-05-03T10:15:06] END: [2021-05-03T10:15:07] - STATUS: \"SUCCESS\""
       " - QUERY: \"select 1\" - ERROR: \"\"\n"},
      {"a \"b\"", "select\n\"x\"\t\\\xff", Error::New("bad\nthing \xe2\x80\x8b"),
       "2021/05/03 10:15:07 (a \"b\") START: [2021-05-03T10:15:06] END: [2021-05-03T10:15:07] - STATUS: \"FAILED\""
       " - QUERY: \"select\\n\\\"x\\\"\\t\\\\\\xff\" - ERROR: \"bad\\nthing \\u200b\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRecord(end, end - 1s, end, c.service, c.query, c.err), c.want);
  }
}

TEST_F(DblogTest, FirstRecordCreatesDirectoryAndFile) {
  dir_ = root_ / "a" / "b" / "logs";
  auto lg = Make(1);
  const auto before = NowSeconds();
  const auto t = Clock::now();
  ASSERT_FALSE(lg.Print(t - 2s, t, "svc", "select 1", {}));
  const auto after = NowSeconds();

  const auto names = LogNames(dir_);
  ASSERT_EQ(names.size(), 1u);
  const auto n = std::stoll(names[0]);
  EXPECT_GE(n, before);
  EXPECT_LE(n, after);
  EXPECT_EQ(names[0], std::to_string(n) + ".log");
  const auto content = ReadFile(dir_ / names[0]);
  const auto want = FormatRecord(t, t - 2s, t, "svc", "select 1", {});
  ASSERT_EQ(content.size(), want.size());
  EXPECT_EQ(content.substr(20), want.substr(20));  // all but the time stamp of writing
}

TEST_F(DblogTest, RotatesAtTheKibLimit) {
  struct Case {
    const char* name;
    std::int64_t maxKB;
    std::size_t existing;
    bool appends;
  } cases[] = {
      {"1023 bytes still appends", 1, 1023, true},
      {"1024 bytes starts a new file", 1, 1024, false},
      {"2047 bytes under 2 KiB appends", 2, 2047, true},
      {"limit 0: always new", 0, 0, false},
      {"negative limit: always new", -1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string old = c.existing ? std::string(c.existing - 1, 'x') + "\n" : "";
    ASSERT_FALSE(WriteFile(dir_ / "1000.log", old));
    auto lg = Make(c.maxKB);
    ASSERT_FALSE(lg.Print(Clock::now(), Clock::now(), "s", "q", {}));
    const auto names = LogNames(dir_);
    if (c.appends) {
      EXPECT_EQ(names, std::vector<std::string>{"1000.log"});
      EXPECT_EQ(ReadFile(dir_ / "1000.log").substr(0, old.size()), old);
      EXPECT_EQ(Lines(ReadFile(dir_ / "1000.log")).size(), c.existing ? 2u : 1u);
    } else {
      ASSERT_EQ(names.size(), 2u);  // "1000.log" sorts first as text
      EXPECT_EQ(ReadFile(dir_ / "1000.log"), old);
      EXPECT_EQ(Lines(ReadFile(dir_ / names[1])).size(), 1u);
    }
  }
}

TEST_F(DblogTest, NewFileNeverTakesOverAnExistingName) {
  // A limit of 0 starts a file per record; several records within one
  // second must each keep a file of their own.
  auto lg = Make(0);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(lg.Print(Clock::now(), Clock::now(), "s", "q" + std::to_string(i), {}));
  const auto names = LogNames(dir_);
  ASSERT_EQ(names.size(), 3u);
  std::set<std::string> queries;
  for (const auto& n : names) {
    const auto lines = Lines(ReadFile(dir_ / n));
    ASSERT_EQ(lines.size(), 1u) << n;
    queries.insert(lines[0].substr(lines[0].find("QUERY: ")));
  }
  EXPECT_EQ(queries.size(), 3u);
  // Reading follows creation order: newest record first.
  auto out = ReadRows(lg, 1);
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_EQ(out.rows.size(), 3u);
  EXPECT_NE(out.rows[0].find("\"q2\""), std::string::npos);
  EXPECT_NE(out.rows[2].find("\"q0\""), std::string::npos);
}

TEST_F(DblogTest, PrintReportsFailures) {
  // A write that fails is reported, not swallowed: here the file may not
  // grow past its size.
  fs::create_directories(dir_);
  ASSERT_FALSE(WriteFile(dir_ / "9999999999.log", "x\n"));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto full = Make(100).Print(Clock::now(), Clock::now(), "s", "q", {});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldSignal);
  EXPECT_EQ(full.message(), "write " + (dir_ / "9999999999.log").string() + ": File too large");

  // A directory that cannot be made: nothing is written.
  ASSERT_FALSE(WriteFile(root_ / "file", ""));
  dir_ = root_ / "file" / "logs";
  auto mk = Make(100).Print(Clock::now(), Clock::now(), "s", "q", {});
  EXPECT_NE(mk.message().find("Not a directory"), std::string::npos) << mk.message();
}

TEST_F(DblogTest, CleanKeepsTheNewestFiles) {
  struct Case {
    const char* name;
    std::int64_t keep;
    std::vector<std::string> left;
    std::string err;
  } cases[] = {
      {"keep 2 of 5", 2, {"12.log", "40.log", "7.txt", "99.log", "notes.log"}, ""},
      {"keep all", 5, {"1.log", "12.log", "2.log", "3.log", "40.log", "7.txt", "99.log", "notes.log"}, ""},
      {"keep 0", 0, {"7.txt", "99.log", "notes.log"}, ""},
      {"negative keep", -1, {"7.txt", "99.log", "notes.log"}, "old log files are exist, but cannot be found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "99.log");
    for (const char* n : {"1.log", "2.log", "3.log", "12.log", "40.log", "7.txt", "notes.log"}) {
      ASSERT_FALSE(WriteFile(dir_ / n, "x\n"));
    }
    EXPECT_EQ(Make(1, c.keep).Clean().message(), c.err);
    EXPECT_EQ(LogNames(dir_), c.left);
  }
  fs::remove_all(dir_);
  EXPECT_FALSE(Make(1, 2).Clean());  // no directory: nothing to do
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(DblogTest, ReadDeliversNewestFirstWithThePerFileCount) {
  fs::create_directories(dir_);
  ASSERT_FALSE(WriteFile(dir_ / "100.log", "A\nB\nC\n"));
  auto lg = Make(1, 10, /*defCount=*/2);
  struct Case {
    std::int64_t count;
    std::vector<std::string> rows;
  } single[] = {
      {2, {"C", "B"}}, {5, {"C", "B", "A"}}, {0, {"C", "B"}}, {-1, {"C", "B", "A"}},
  };
  for (const auto& c : single) {
    auto out = ReadRows(lg, c.count);
    EXPECT_FALSE(out.err) << out.err.message();
    EXPECT_EQ(out.rows, c.rows) << c.count;
  }

  // Two records in the newest file, ten in the older one: the count starts
  // afresh in the older file.
  ASSERT_FALSE(WriteFile(dir_ / "100.log", "n1\nn2\n"));
  std::string older;
  for (int i = 1; i <= 10; ++i) older += "o" + std::to_string(i) + "\n";
  ASSERT_FALSE(WriteFile(dir_ / "50.log", older));
  ASSERT_FALSE(WriteFile(dir_ / "notes.log", "not a log\n"));
  auto out = ReadRows(lg, 3);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.rows, (std::vector<std::string>{"n2", "n1", "o10", "o9", "o8"}));
  out = ReadRows(lg, -1);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.rows.size(), 12u);
  EXPECT_EQ(out.rows.back(), "o1");
}

TEST_F(DblogTest, ReadWithoutLogFiles) {
  auto lg = Make(1);
  auto out = ReadRows(lg, 5);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.rows, std::vector<std::string>{"no log files found"});
  EXPECT_TRUE(fs::is_directory(dir_));  // made for later records
}

TEST_F(DblogTest, ReadFailuresKeepWhatWasDelivered) {
  fs::create_directories(dir_);
  auto lg = Make(1);
  const std::string seek = ": Invalid argument";

  // An empty newest file fails before any record.
  ASSERT_FALSE(WriteFile(dir_ / "200.log", ""));
  ASSERT_FALSE(WriteFile(dir_ / "100.log", "A\n"));
  auto out = ReadRows(lg, 5);
  EXPECT_EQ(out.err.message(), "seek " + (dir_ / "200.log").string() + seek);
  EXPECT_TRUE(out.rows.empty());

  // A first byte that is a line end: the records before it, then the failure.
  ASSERT_FALSE(WriteFile(dir_ / "200.log", "\nA\nB\n"));
  out = ReadRows(lg, 5);
  EXPECT_EQ(out.err.message(), "seek " + (dir_ / "200.log").string() + seek);
  EXPECT_EQ(out.rows, (std::vector<std::string>{"B", "A"}));
  out = ReadRows(lg, 2);  // the count is reached first: no failure
  EXPECT_FALSE(out.err);

  // An older file that cannot be opened (a link is never followed).
  fs::remove(dir_ / "100.log");
  fs::create_symlink(root_ / "missing", dir_ / "100.log");
  ASSERT_FALSE(WriteFile(dir_ / "200.log", "X\nY\n"));
  out = ReadRows(lg, 5);
  EXPECT_EQ(out.err.message(), "open " + (dir_ / "100.log").string() + ": not a regular file (symbolic link)");
  EXPECT_EQ(out.rows, (std::vector<std::string>{"Y", "X"}));
}

// Only regular files of the folder itself are read or appended to. A link
// named like a log file would hand out, or take records into, a file
// elsewhere; a FIFO would block the reader for good. Either one fails the
// operation with the open error, as any file that cannot be opened does,
// and nothing outside the folder is touched. Retention still removes such
// a link, never what it points to.
TEST_F(DblogTest, LinksAndFifosInTheFolderAreRefused) {
  const fs::path privateFile = root_ / "private.log";
  const fs::path newest = dir_ / "9999999999.log";
  struct Case {
    const char* name;
    std::function<void()> lay;
    std::string kind;
  } cases[] = {
      {"link to a file elsewhere", [&] { fs::create_symlink(privateFile, newest); }, "symbolic link"},
      {"dangling link", [&] { fs::create_symlink(root_ / "made-through-link.log", newest); }, "symbolic link"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(newest.c_str(), 0666), 0); }, "named pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_FALSE(WriteFile(dir_ / "100.log", "older\n"));
    ASSERT_FALSE(WriteFile(privateFile, "private line\n"));
    ::chmod(privateFile.c_str(), 0600);
    c.lay();
    const std::string want = "open " + newest.string() + ": not a regular file (" + c.kind + ")";

    auto lg = Make(100, /*keep=*/1);
    EXPECT_EQ(lg.Print(Clock::now(), Clock::now(), "s", "select 1", {}).message(), want);
    auto out = ReadRows(lg, 5);
    EXPECT_EQ(out.err.message(), want);
    EXPECT_TRUE(out.rows.empty());
    EXPECT_EQ(ReadFile(privateFile), "private line\n");
    EXPECT_FALSE(fs::exists(root_ / "made-through-link.log"));
    EXPECT_EQ(LogNames(dir_), (std::vector<std::string>{"100.log", "9999999999.log"}));

    // Keeping one file removes the older regular one; then keeping none
    // removes the link or FIFO itself.
    EXPECT_FALSE(lg.Clean());
    EXPECT_EQ(LogNames(dir_), std::vector<std::string>{"9999999999.log"});
    EXPECT_FALSE(Make(100, /*keep=*/0).Clean());
    EXPECT_TRUE(LogNames(dir_).empty());
    EXPECT_EQ(ReadFile(privateFile), "private line\n");
  }
}

// A record reaches its file whole or not at all: an append the disk cuts
// short (here a file size limit, as a full disk would) is cut back, and a
// tail some process left unfinished is cut before the next record. Reading
// never returns an unfinished tail, nor two records glued together.
TEST_F(DblogTest, RecordsAreWholeOrNotThere) {
  fs::create_directories(dir_);
  const fs::path file = dir_ / "100.log";
  ASSERT_FALSE(WriteFile(file, "first\nsecond\n"));
  auto lg = Make(100, 10, 10);
  {
    // The file may grow by ten bytes: the record does not fit.
    struct rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = old;
    tight.rlim_cur = fs::file_size(file) + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const Error err = lg.Print(Clock::now(), Clock::now(), "svc", "SELECT 'a record too long to fit'", {});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(err.message(), "write " + file.string() + ": File too large");
  }
  EXPECT_EQ(ReadFile(file), "first\nsecond\n") << "the part that fitted stayed";

  // A process killed while it appended left half a record.
  ASSERT_FALSE(WriteFile(file, "first\nsecond\nhalf a rec"));
  EXPECT_EQ(ReadRows(lg, 10).rows, (std::vector<std::string>{"second", "first"}));
  ASSERT_FALSE(lg.Print(Clock::now(), Clock::now(), "svc", "SELECT 2", {}));
  const auto lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), 3u) << ReadFile(file);
  EXPECT_EQ(lines[1], "second");
  EXPECT_NE(lines[2].find("QUERY: \"SELECT 2\""), std::string::npos);
  EXPECT_EQ(lines[2].find("half a rec"), std::string::npos);
  EXPECT_EQ(rec_.Lines().back().message,
            "cut a record left unfinished at the end of " + file.string() + " (10 bytes)");

  // Only half a record, and nothing whole: none to read, and the file holds
  // just the next record after it.
  ASSERT_FALSE(WriteFile(file, "half"));
  auto only = ReadRows(lg, 10);
  EXPECT_FALSE(only.err) << only.err.message();
  EXPECT_TRUE(only.rows.empty());
  ASSERT_FALSE(lg.Print(Clock::now(), Clock::now(), "svc", "SELECT 3", {}));
  ASSERT_EQ(Lines(ReadFile(file)).size(), 1u);
}

// A record that alone would pass what a receiver takes in one message goes
// cut to that size; the records around it arrive as they are.
TEST_F(DblogTest, ARecordTooLargeForOneMessageIsCut) {
  fs::create_directories(dir_);
  const std::string huge = std::string(5 << 20, 'q') + "ü";
  ASSERT_FALSE(WriteFile(dir_ / "100.log", "older\n" + huge + "\nnewer\n"));
  auto lg = Make(8192, 10, 10);
  const auto out = ReadRows(lg, 10);
  ASSERT_EQ(out.rows.size(), 3u);
  EXPECT_EQ(out.rows[0], "newer");
  EXPECT_EQ(out.rows[1], huge.substr(0, out.rows[1].size()));
  EXPECT_LE(out.rows[1].size(), pipeline::Pipe::kMaxWireBytes - pipeline::Chunk::kMaxHeader);
  EXPECT_GT(out.rows[1].size(), (4u << 20) - 64);
  EXPECT_EQ(out.rows[2], "older");
}

// In a folder anyone may write, another user's file named like the newest
// log file is none of this log's: its lines are not read, records are not
// appended to it, retention leaves it alone.
TEST_F(DblogTest, AnotherUsersFilesInTheFolderAreLeftAlone) {
  if (::geteuid() != 0) {
    if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true") FAIL() << "CI=true runs as root";
    GTEST_SKIP() << "making another user's file needs root";
  }
  constexpr uid_t kNobody = 65534;
  fs::create_directories(dir_);
  ASSERT_FALSE(WriteFile(dir_ / "100.log", "own record\n"));
  const fs::path forged = dir_ / "9999999999.log";
  ASSERT_FALSE(WriteFile(forged, "forged record\n"));
  ASSERT_EQ(::chown(forged.c_str(), kNobody, kNobody), 0);

  auto lg = Make(100, /*keep=*/10, /*defCount=*/10);
  ASSERT_FALSE(lg.Print(Clock::now(), Clock::now(), "svc", "SELECT 1", {}));
  EXPECT_EQ(ReadFile(forged), "forged record\n") << "a record went into another user's file";
  EXPECT_EQ(Lines(ReadFile(dir_ / "100.log")).size(), 2u);

  auto out = ReadRows(lg, 10);
  EXPECT_FALSE(out.err) << out.err.message();
  ASSERT_EQ(out.rows.size(), 2u);
  EXPECT_NE(out.rows[0].find("SELECT 1"), std::string::npos);
  EXPECT_EQ(out.rows[1], "own record");

  // With only that file there, the next record starts a file of its own.
  fs::remove(dir_ / "100.log");
  ASSERT_FALSE(lg.Print(Clock::now(), Clock::now(), "svc", "SELECT 2", {}));
  EXPECT_EQ(ReadFile(forged), "forged record\n");
  EXPECT_EQ(LogNames(dir_).size(), 2u);

  EXPECT_FALSE(Make(100, /*keep=*/0).Clean());
  EXPECT_EQ(LogNames(dir_), std::vector<std::string>{"9999999999.log"});
}

// The classic scan, one byte at a time: the reference the block reader must
// match exactly. What follows the file's last line end is no record (a
// record still being written, or left unfinished by a killed process); a
// file without any line end holds none.
struct RefScan {
  std::vector<std::string> rows;
  enum { Count, TooFew, Seek } end;
};
RefScan ReferenceScan(std::string data, std::int64_t count) {
  RefScan r;
  if (!data.empty()) {
    const auto lineEnd = data.find_last_of("\r\n");
    if (lineEnd == std::string::npos) {
      r.end = RefScan::TooFew;
      return r;
    }
    data.resize(lineEnd + 1);
  }
  std::string pending;  // kept reversed: each byte goes in front of the record
  const auto record = [&] { return std::string(pending.rbegin(), pending.rend()); };
  const auto size = static_cast<std::int64_t>(data.size());
  for (std::int64_t off = 2;; ++off) {
    const std::int64_t pos = size - off;
    if (pos < 0) {
      r.end = RefScan::Seek;
      return r;
    }
    const char b = data[static_cast<std::size_t>(pos)];
    if (b == '\n' || b == '\r') {
      r.rows.push_back(record());
      if (static_cast<std::int64_t>(r.rows.size()) == count) {
        r.end = RefScan::Count;
        return r;
      }
      pending.clear();
    } else {
      pending.push_back(b);
      if (pos == 0) {
        r.rows.push_back(record());
        r.end = RefScan::TooFew;
        return r;
      }
    }
  }
}

TEST_F(DblogTest, BlockReaderMatchesTheByteScan) {
  fs::create_directories(dir_);
  auto lg = Make(64);
  std::mt19937 rng(7);
  const auto check = [&](const std::string& data, std::int64_t count) {
    ASSERT_FALSE(WriteFile(dir_ / "1.log", data));
    const auto want = ReferenceScan(data, count);
    const auto got = ReadRows(lg, count);
    ASSERT_EQ(got.rows, want.rows) << "size " << data.size() << " count " << count;
    ASSERT_EQ(static_cast<bool>(got.err), want.end == RefScan::Seek) << got.err.message();
  };
  // Small files over an alphabet dense in line ends: CR, LF, CR LF, empty
  // records, line ends at the very start and end; every other one read in
  // blocks of a few bytes, so that records and CR LF pairs cross blocks.
  const char alphabet[] = {'a', 'b', '\n', '\r'};
  for (int i = 0; i < 400; ++i) {
    lg.readBlockSize = i % 2 ? 1 + static_cast<std::size_t>(i / 2 % 7) : FileQueryLog::kReadBlockSize;
    std::string data(rng() % 24, 'a');
    for (auto& ch : data) ch = alphabet[rng() % 4];
    const std::int64_t counts[] = {-1, 1, 2, 3, 5};  // 0 would mean the default count
    check(data, counts[rng() % 5]);
  }
  // Records longer than a read block, and line ends on block edges.
  lg.readBlockSize = FileQueryLog::kReadBlockSize;
  for (int i = 0; i < 12; ++i) {
    std::string data;
    while (data.size() < 300'000) {
      data.append(rng() % 3 == 0 ? 70'000 + rng() % 70'000 : rng() % 200, static_cast<char>('a' + i));
      data += (rng() % 5 == 0) ? "\r\n" : (rng() % 2 ? "\n" : "\r");
    }
    if (i % 2) data[0] = '\n';
    check(data, -1);
    check(data, 3);
  }
  std::string edge(3 * 65536 + 1, 'x');
  for (std::size_t k = 0; k < edge.size(); k += 65536) edge[k] = '\n';
  edge[edge.size() - 2] = '\r';
  check(edge, -1);
}

TEST_F(DblogTest, CancelledReadStopsAndSucceeds) {
  fs::create_directories(dir_);
  std::string data;
  for (int i = 0; i < 5000; ++i) data += "record number " + std::to_string(i) + " with some padding text\n";
  ASSERT_FALSE(WriteFile(dir_ / "10.log", data));
  auto lg = Make(1);

  pipeline::Pipe p(1);
  auto read = std::async(std::launch::async, [&] { return lg.Read(-1, p); });
  auto first = p.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->front(), "record number 4999 with some padding text");
  p.Cancel();  // the consumer gives up
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(read.get());
  EXPECT_FALSE(p.Next().has_value());  // input closed, nothing more comes
}

TEST_F(DblogTest, ConcurrentPrintsLeaveWholeLines) {
  constexpr int kWriters = 50;
  auto lg = Make(1 << 20);
  const std::string pad(4000, 'p');
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        auto mine = lg;  // each writer opens its own descriptors
        EXPECT_FALSE(mine.Print(Clock::now(), Clock::now(), "s", "q" + std::to_string(i) + pad, {}));
      });
    }
  }
  std::set<std::string> seen;
  std::size_t lines = 0;
  for (const auto& n : LogNames(dir_)) {
    const auto content = ReadFile(dir_ / n);
    ASSERT_EQ(content.back(), '\n');
    for (const auto& l : Lines(content)) {
      ++lines;
      const auto q = l.find("QUERY: \"q");
      ASSERT_NE(q, std::string::npos) << l.substr(0, 80);
      const auto idEnd = l.find('p', q);
      ASSERT_EQ(l.substr(idEnd, pad.size() + 1), pad + "\"");
      ASSERT_TRUE(l.ends_with("- ERROR: \"\"")) << l.substr(0, 80);
      seen.insert(l.substr(q, idEnd - q));
    }
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kWriters));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters));
}

}  // namespace
}  // namespace querylog

/*
 * Runs FileStore against real files in a temporary directory and checks both the returned errors
 * and the bytes, modes and names left on disk. A change takes the lock file, reads and decodes the
 * services file, edits the map and replaces the file by rename; reads take no lock. The tests
 * follow that path through links, damaged or missing files, leftovers of dead processes and many
 * writers at once. Because nothing is cached, a test can rewrite the file between two calls and
 * the next call sees it.
 */
#include "services/store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

#include "services/services_json.h"

namespace services {
namespace {

namespace fs = std::filesystem;

using testkit::ReadFile;
using testkit::WriteFile;

// Gives only the permission bits, without the file type. If stat fails the test is marked as
// failed and the result is 0, as st starts zeroed.
mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

class StoreTest : public ::testing::Test {
 protected:
  // Has to stay first: members are initialised in declaration order, and dir_ and path_ are
  // derived from it.
  const testkit::TempDir tmp_;
  const fs::path dir_ = tmp_.path(), path_ = dir_ / "services.json";
  // Builds a new store for each call, so whatever one call passes to the next has to go through
  // the file.
  FileStore store() const { return FileStore(path_.string()); }
};

TEST_F(StoreTest, InitCreatesEmptyStoreOnlyWhenMissing) {
  // With the umask cleared, the new file shows the requested mode 0666 in full. The umask belongs
  // to the whole process, so it is restored before an assertion can leave the test.
  const mode_t old = ::umask(0);
  auto err = store().InitConfigFile();
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadFile(path_), "{}");
  EXPECT_EQ(ModeOf(path_), 0666u);

  // An existing file is never inspected or repaired, whatever it holds.
  for (const std::string content : {"", "garbage", R"({"s":{"cfg":"c","key":"k"}})"}) {
    ASSERT_FALSE(WriteFile(path_, content));
    EXPECT_FALSE(store().InitConfigFile());
    EXPECT_EQ(ReadFile(path_), content);
  }
}

TEST_F(StoreTest, InitFailsWhenDirectoryIsMissing) {
  // The lock file is the first thing InitConfigFile tries to create, so its open meets the missing
  // directory. Nothing creates the parent.
  FileStore s((dir_ / "nope" / "services.json").string());
  auto err = s.InitConfigFile();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("No such file or directory"), std::string::npos) << err.message();
  EXPECT_FALSE(fs::exists(dir_ / "nope"));
}

TEST_F(StoreTest, LinkedFileIsChangedWhereItLives) {
  // The configured path is a link (relative, then through a second link) to
  // the real file in another directory.
  fs::create_directory(dir_ / "real");
  const fs::path real = dir_ / "real" / "services.json";
  fs::create_symlink("real/services.json", dir_ / "hop");
  fs::create_symlink(dir_ / "hop", path_);
  // stat follows both links and reports ENOENT for the missing end, which sends InitConfigFile on
  // to create the file there.
  ASSERT_FALSE(store().InitConfigFile());  // a dangling link leads to the file to create
  EXPECT_EQ(ReadFile(real), "{}");
  // The lock is named after the configured path, so it sits beside the link and adds no entry to
  // the "real" directory.
  ASSERT_FALSE(store().Add("s", {"c", "k"}));
  ASSERT_FALSE(store().Update("s", {"c2", "k2"}));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_TRUE(fs::is_symlink(dir_ / "hop"));
  EXPECT_EQ(ReadFile(real), ReadFile(path_));
  EXPECT_NE(ReadFile(real).find("c2"), std::string::npos);
  // Temporary files went beside the target and are gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "real"), fs::directory_iterator()), 1);
}

// The lock file's path is never followed: a link there, even one to a
// file that exists, fails the change, and nothing is made where it points.
TEST_F(StoreTest, ALinkInPlaceOfTheLockFileIsRefused) {
  ASSERT_FALSE(store().InitConfigFile());
  const fs::path lock = dir_ / "services.json.lock";
  const fs::path elsewhere = dir_ / "elsewhere";
  ASSERT_FALSE(WriteFile(dir_ / "existing", "x"));
  // One target is missing and the other exists, because following the link would create the first
  // and open the second.
  for (const fs::path& target : {elsewhere, dir_ / "existing"}) {
    SCOPED_TRACE(target.string());
    // InitConfigFile left a real lock file here, and the second round finds the link of the first.
    // Removing a link does not touch its target.
    fs::remove(lock);
    fs::create_symlink(target, lock);
    auto err = store().Add("s", {"c", "k"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "open " + lock.string() + ": not a regular file (symbolic link)");
    EXPECT_FALSE(fs::exists(elsewhere)) << "a file was made where the link points";
    EXPECT_EQ(ReadFile(path_), "{}");
  }
  EXPECT_EQ(ReadFile(dir_ / "existing"), "x");
}

// A process killed while it replaced the file left its temporary copy (the
// sealed settings, whole): the next start removes it, unless its process
// still runs. Nothing else in the folder is touched.
TEST_F(StoreTest, StartRemovesTheTemporaryFilesOfProcessesThatAreGone) {
  // Yields a process ID that was real but no longer runs. The child leaves through _exit to skip
  // the test program's own cleanup, and waitpid is needed because an unreaped child would still
  // count as existing.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  ASSERT_FALSE(WriteFile(path_, "{}"));
  const std::string stale = path_.string() + ".tmp-" + std::to_string(gone) + "-0";
  // This test's own process is the one that still runs, so its temporary file has to stay.
  const std::string live = path_.string() + ".tmp-" + std::to_string(::getpid()) + "-3";
  // Each name misses the pattern in one way: no "-N" after the process ID, an extra "x" after N,
  // and another base name in front of ".tmp-".
  const std::vector<std::string> others = {path_.string() + ".tmp-" + std::to_string(gone),
                                           path_.string() + ".tmp-" + std::to_string(gone) + "-0x",
                                           (dir_ / ("other.json.tmp-" + std::to_string(gone) + "-0")).string()};
  for (const auto& f : others) ASSERT_FALSE(WriteFile(f, "x"));
  ASSERT_FALSE(WriteFile(stale, R"({"s":{"cfg":"sealed","key":"k"}})"));
  ASSERT_FALSE(WriteFile(live, "y"));
  // The services file already exists, so this call does nothing except the cleanup.
  ASSERT_FALSE(store().InitConfigFile());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  for (const auto& f : others) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_EQ(ReadFile(path_), "{}");
}

TEST_F(StoreTest, NoServicesFileConfiguredLeavesNothingBehind) {
  const fs::path cwd = fs::current_path();
  // An empty path would put stray files into the working directory, so the test moves into the
  // empty one to see them. It moves back before the final check.
  fs::current_path(dir_);
  FileStore none("");
  // The two messages differ because InitConfigFile reports the path as given, while Add fails in
  // the read, where the cleaned path has become ".". Neither gets as far as taking the lock.
  EXPECT_EQ(none.InitConfigFile().message(), "open : No such file or directory");
  EXPECT_EQ(none.Add("s", {"c", "k"}).message(), "open .: not a regular file (directory)");
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(StoreTest, ChangesKeepTheFileInItsExactForm) {
  ASSERT_FALSE(store().InitConfigFile());
  // Added in the order b, a, A but written sorted by bytes, since the map is encoded afresh on
  // each change.
  ASSERT_FALSE(store().Add("b", {"cb", "kb"}));
  ASSERT_FALSE(store().Add("a", {"ca", "ka"}));
  ASSERT_FALSE(store().Add("A", {"cA", "kA"}));  // differs only in case: another service
  EXPECT_EQ(ReadFile(path_),
            "{\n"
            "  \"A\": {\n    \"cfg\": \"cA\",\n    \"key\": \"kA\"\n  },\n"
            "  \"a\": {\n    \"cfg\": \"ca\",\n    \"key\": \"ka\"\n  },\n"
            "  \"b\": {\n    \"cfg\": \"cb\",\n    \"key\": \"kb\"\n  }\n"
            "}");

  auto a = store().Read("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (EncryptedService{"ca", "ka"}));

  ASSERT_FALSE(store().Update("a", {"ca2", "ka2"}));
  EXPECT_EQ(*store().Read("a"), (EncryptedService{"ca2", "ka2"}));
  EXPECT_EQ(*store().Read("A"), (EncryptedService{"cA", "kA"}));

  // Removing the last service brings back the short form "{}" and not an object with a line break
  // in it.
  for (const char* name : {"A", "a", "b"}) ASSERT_FALSE(store().Remove(name)) << name;
  EXPECT_EQ(ReadFile(path_), "{}");
  auto all = store().ReadAll();
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());

  // Nothing but the store and its lock file is left behind.
  std::vector<std::string> names;
  // The lock file stays because releasing the lock only closes its descriptor. Directory order is
  // unspecified, hence the sort.
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"services.json", "services.json.lock"}));
}

TEST_F(StoreTest, RefusedChangesLeaveTheFileAlone) {
  const std::string before = EncodeServices({{"s", {"c", "k"}}});
  ASSERT_FALSE(WriteFile(path_, before));

  // Each refusal comes from the edit step, which runs before anything is written. "S" is not found
  // although "s" exists, since names are case-sensitive.
  EXPECT_TRUE(store().Add("s", {"x", "y"}).Is(ErrConfigAlreadyExists));
  auto upd = store().Update("S", {"x", "y"});
  EXPECT_EQ(upd.message(), "config doesn't exist");
  EXPECT_NE(upd, ErrConfigAlreadyExists);
  EXPECT_EQ(store().Remove("t").message(), "service doesn't exist");
  auto rd = store().Read("t");
  ASSERT_FALSE(rd.has_value());
  EXPECT_EQ(rd.error().message(), "config doesn't exist");

  EXPECT_EQ(ReadFile(path_), before);
}

TEST_F(StoreTest, DamagedFileIsReportedAndNeverOverwritten) {
  for (const std::string bad : {"", "{\"s\":{\"cfg\":\"c\"", "[]", "{} x", R"({"s":{"cfg":1}})"}) {
    ASSERT_FALSE(WriteFile(path_, bad));
    // The decoder's own message is the expected one: the store hands it on unchanged, and a change
    // stops before the write.
    const auto want = DecodeServices(bad).error().message();
    EXPECT_EQ(store().Add("n", {"c", "k"}).message(), want) << bad;
    EXPECT_EQ(store().Update("s", {"c", "k"}).message(), want) << bad;
    EXPECT_EQ(store().Remove("s").message(), want) << bad;
    EXPECT_EQ(store().Read("s").error().message(), want) << bad;
    EXPECT_EQ(store().ReadAll().error().message(), want) << bad;
    EXPECT_EQ(ReadFile(path_), bad);
  }
}

TEST_F(StoreTest, MissingFileGivesTheOpenError) {
  const std::string want = "open " + path_.string() + ": No such file or directory";
  // Add does not create a missing services file; only InitConfigFile does. The lock is obtained
  // first, so the error comes from the read that follows.
  EXPECT_EQ(store().Add("s", {"c", "k"}).message(), want);
  EXPECT_EQ(store().ReadAll().error().message(), want);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(StoreTest, NullFileActsAsEmptyStore) {
  ASSERT_FALSE(WriteFile(path_, "null"));
  // "null" decodes to an empty map, so lookups fail as for an unknown name. The file keeps its
  // text until the first successful change writes an object.
  EXPECT_EQ(store().Update("s", {"c", "k"}).message(), "config doesn't exist");
  EXPECT_EQ(store().Read("s").error().message(), "config doesn't exist");
  EXPECT_EQ(ReadFile(path_), "null");
  ASSERT_FALSE(store().Add("s", {"c", "k"}));
  EXPECT_EQ(*store().ReadAll(), (EncryptedServices{{"s", {"c", "k"}}}));
}

TEST_F(StoreTest, WriteKeepsPermissionBitsOfTheExistingFile) {
  ASSERT_FALSE(WriteFile(path_, "{}"));
  // 0600 differs from the 0644 that a change asks for, so the final mode shows that the bits were
  // copied from the old file.
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(store().Add("s", {"c", "k"}));
  EXPECT_EQ(ModeOf(path_), 0600u);
}

TEST_F(StoreTest, ReadNormalisesThePath) {
  ASSERT_FALSE(WriteFile(path_, EncodeServices({{"s", {"c", "k"}}})));
  fs::create_directory(dir_ / "sub");
  // The doubled slash, "." and "sub/.." drop out, which leaves the path of the file written above.
  FileStore s(dir_.string() + "//sub/./../services.json");
  EXPECT_EQ(*s.Read("s"), (EncryptedService{"c", "k"}));
}

// Many processes may change the store at once; each runs a locked
// read-modify-write and replaces the file by rename. Threads with their own
// descriptors exercise the same flock and rename paths.
TEST_F(StoreTest, ConcurrentAddsAreAllKeptAndReadersSeeValidJson) {
  ASSERT_FALSE(store().InitConfigFile());
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // Filled by the reader thread alone and examined only after it is joined, so it needs no lock.
  std::vector<std::string> bad;
  std::thread reader([&] {
    while (!done.load()) {
      // Read without the lock: it is the rename that keeps a half-written file from being seen
      // here.
      const std::string text = ReadFile(path_);
      auto m = DecodeServices(text);
      if (!m) bad.push_back(text + " -> " + m.error().message());
      ++reads;
    }
  });
  constexpr int kWriters = 50;
  // Sized beforehand so that each writer assigns its own element and the vector never grows while
  // threads run.
  std::vector<support::Error> errs(kWriters);
  {
    // Leaving this block destroys the jthreads, which joins them, so all the adds have finished
    // before the reader is told to stop.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        // Each Add opens the lock file itself. flock belongs to the open file description, so
        // threads exclude one another here as processes would.
        errs[i] = FileStore(path_.string()).Add("svc" + std::to_string(i), {"c" + std::to_string(i), "k"});
      });
    }
  }
  done = true;
  reader.join();

  for (int i = 0; i < kWriters; ++i) EXPECT_FALSE(errs[i]) << i << ": " << errs[i].message();
  // GoogleTest evaluates the message only on failure, so front() is not called on an empty vector.
  EXPECT_TRUE(bad.empty()) << bad.front();
  EXPECT_GT(reads.load(), 0);
  auto all = store().ReadAll();
  ASSERT_TRUE(all.has_value());
  // A writer that worked from an outdated copy would drop another's entry and leave fewer than 50.
  ASSERT_EQ(all->size(), static_cast<std::size_t>(kWriters));
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(all->at("svc" + std::to_string(i)).Cfg, "c" + std::to_string(i));
  }
}

}  // namespace
}  // namespace services

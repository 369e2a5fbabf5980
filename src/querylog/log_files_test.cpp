/*
 * Checks which names count as log files and in what order, first on hand-made entries and then on
 * a real temporary directory listed through ListDir. The first test needs no file system, so it
 * can cover the limits of the 64-bit range; the second covers what only a real listing shows:
 * entry types, a missing folder and a failed open.
 */
#include "querylog/log_files.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace querylog {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Names(const LogFiles& f) {
  std::vector<std::string> out;
  for (const auto& x : f) out.push_back(x.name);
  return out;
}

TEST(FilterLogFiles, TakesOnlyNumberedLogFilesNewestFirst) {
  // The second field is isDir, so "99.log" is refused as a directory although its name fits. The
  // last three names sit at and just past the ends of the int64_t range.
  const std::vector<DirEntry> entries = {
      {"12.log"}, {"3.log"}, {"notes.log"}, {"7.txt"}, {"99.log", true}, {"+5.log"}, {"-2.log"},
      {".log"}, {"1.5.log"}, {"0x1.log"}, {"+-1.log"}, {" 4.log"}, {"4.log.bak"},
      {"9223372036854775807.log"}, {"9223372036854775808.log"}, {"-9223372036854775808.log"},
  };
  const LogFiles files = FilterLogFiles(entries);
  EXPECT_EQ(Names(files), (std::vector<std::string>{"9223372036854775807.log", "12.log", "+5.log", "3.log",
                                                    "-2.log", "-9223372036854775808.log"}));
  EXPECT_EQ(files[1].time.time_since_epoch().count(), 12);

  EXPECT_EQ(files.Newest(), "9223372036854775807.log");
  EXPECT_EQ(files.Oldest(), "-9223372036854775808.log");
  EXPECT_EQ(files.Next("12.log"), "+5.log");
  EXPECT_EQ(files.Next("-9223372036854775808.log"), std::nullopt);  // oldest
  EXPECT_EQ(files.Next("5.log"), std::nullopt);                     // names match exactly

  const LogFiles none = FilterLogFiles({});
  EXPECT_EQ(none.Newest(), std::nullopt);
  EXPECT_EQ(none.Oldest(), std::nullopt);
}

TEST(FilterLogFiles, ReadsARealDirectory) {
  const testkit::TempDir tmp;
  const fs::path dir = tmp.path();
  // Each stream is a temporary, closed at the end of its statement, so the files are complete
  // before the listing.
  for (const char* n : {"12.log", "3.log", "notes.log", "7.txt"}) std::ofstream(dir / n) << "x\n";
  // Were its type missed, this directory would lead the list as the highest number.
  fs::create_directory(dir / "99.log");

  auto entries = ListDir(dir.string());
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  ASSERT_TRUE(entries->has_value());
  EXPECT_EQ(Names(FilterLogFiles(**entries)), (std::vector<std::string>{"12.log", "3.log"}));

  // A missing folder is no error, and nothing is listed; a file in its
  // place is an error.
  auto missing = ListDir((dir / "gone").string());
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_FALSE(missing->has_value());
  auto file = ListDir((dir / "12.log").string());
  ASSERT_FALSE(file.has_value());
  // Pins the whole text: operation, path and the system's wording for ENOTDIR.
  EXPECT_EQ(file.error().message(), "open " + (dir / "12.log").string() + ": Not a directory");
}

}  // namespace
}  // namespace querylog

/*
 * Checks the path helpers under POSIX rules, with fixed answers for the lexical ones and the
 * process's own working directory for AbsPath.
 */
#include "support/path.h"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(Path, CleanMatchesGo) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", "."},           {".", "."},         {"a/./b", "a/b"},      {"a//b/", "a/b"},
      {"/../a", "/a"},     {"../a/..", ".."},  {"a/b/../../..", ".."}, {"/a/b/../c/.", "/a/c"},
      {"//x", "/x"},       {"./", "."},        {"a/../b/../", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Path, BaseDirJoin) {
  EXPECT_EQ(BasePath("/usr/bin/plugin.exe"), "plugin.exe");
  EXPECT_EQ(BasePath("plugin"), "plugin");
  EXPECT_EQ(BasePath("a/b/"), "b");
  EXPECT_EQ(DirPath("/usr/bin/plugin"), "/usr/bin");
  EXPECT_EQ(DirPath("plugin"), ".");
  // Joined first and cleaned afterwards, so ".." in the second element can remove "log" from the
  // first.
  EXPECT_EQ(JoinPath("/var/log", "../x.log"), "/var/x.log");
}

TEST(Path, AbsResolvesAgainstWorkingDirectory) {
  // An empty path stands for the working directory itself, which gives the base for the comparison
  // below.
  auto cwd = AbsPath("");
  ASSERT_TRUE(cwd);
  EXPECT_EQ(cwd->front(), '/');
  EXPECT_EQ(*AbsPath("x/../y"), JoinPath(*cwd, "y"));
  EXPECT_EQ(*AbsPath("/a/./b"), "/a/b");
}

}  // namespace
}  // namespace support

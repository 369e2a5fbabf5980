// The path helpers under Windows rules, against the answers of Go's
// path/filepath on Windows.
#include <gtest/gtest.h>

#include "support/path.h"

namespace support {
namespace {

// A ".." cannot climb above a drive's root, but after a bare "c:" it is kept, since the path is
// relative there. In `\\i\..\c$` the dots are in the place of the share name, so they belong to
// the volume and are not resolved.
TEST(WindowsPath, CleanMatchesGo) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"c:", "c:."},
      {"c:\\", "c:\\"},
      {"c:\\abc\\def\\..\\..", "c:\\"},
      {"c:\\..\\abc", "c:\\abc"},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {"/", "\\"},
      {"a/b/../c", "a\\c"},
      {"C:/Program Files//x/./y", "C:\\Program Files\\x\\y"},
      {"\\\\abc\\def\\..\\..", "\\\\abc\\def\\"},
      {"//host/share/foo/../baz", "\\\\host\\share\\baz"},
      {"\\\\i\\..\\c$", "\\\\i\\..\\c$"},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// The base never includes the volume: when only a volume or its root is given, the answer is a
// lone backslash. The directory of `\\host\share\a` ends in a backslash because it is the root of
// the share, while the bare share stays without one.
TEST(WindowsPath, DirAndBaseKeepTheVolume) {
  struct Case {
    const char *in, *dir, *base;
  } cases[] = {
      {"c:\\a\\b", "c:\\a", "b"},
      {"c:a\\b", "c:a", "b"},
      {"c:", "c:.", "\\"},
      {"c:\\", "c:\\", "\\"},
      {"Z:/tmp/x/plugin.exe", "Z:\\tmp\\x", "plugin.exe"},
      {"\\\\host\\share", "\\\\host\\share", "\\"},
      {"\\\\host\\share\\a", "\\\\host\\share\\", "a"},
      {"plugin.exe", ".", "plugin.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirPath(c.in), c.dir) << c.in;
    EXPECT_EQ(BasePath(c.in), c.base) << c.in;
  }
}

TEST(WindowsPath, JoinAndAbs) {
  EXPECT_EQ(JoinPath("C:\\ProgramData\\agent", "DBLog"), "C:\\ProgramData\\agent\\DBLog");
  EXPECT_EQ(JoinPath("C:\\logs", "..\\x.log"), "C:\\x.log");
  EXPECT_EQ(JoinPath("C:", "x"), "C:x");  // relative to the drive's directory

  EXPECT_EQ(*AbsPath("C:\\a\\.\\b\\..\\c"), "C:\\a\\c");
  // A UNC path is absolute by its volume, so the working directory plays no part.
  EXPECT_EQ(*AbsPath("\\\\host\\share\\x"), "\\\\host\\share\\x");
  auto cwd = AbsPath("");
  ASSERT_TRUE(cwd);
  // The shortest absolute drive path, such as `C:\`, has three characters; the check also guards
  // the index below.
  ASSERT_GE(cwd->size(), 3u);
  EXPECT_EQ((*cwd)[1], ':') << *cwd;
  EXPECT_EQ(*AbsPath("x/../y"), JoinPath(*cwd, "y"));
}

}  // namespace
}  // namespace support

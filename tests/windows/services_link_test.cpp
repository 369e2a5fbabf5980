// The services file behind a symbolic link: the file it leads to is read
// and replaced, and the link stays. Under Wine a link is a Unix symbolic
// link the test's set-up made (Wine cannot make Windows ones); Windows
// resolves it, as its own links, through the final path of an open handle.
// Its arguments: the link and the file it leads to, as Windows paths.

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "services/store.h"
#include "support/files.h"
#include "support/links.h"

namespace {

std::string g_link, g_target;

std::string Final(const std::string& path) {
  auto final = support::ResolveLinks(path);
  return final ? *final : "";
}

TEST(ServicesFileLink, TheFileItLeadsToIsReplacedAndTheLinkStays) {
  const std::string target = Final(g_target);
  ASSERT_FALSE(target.empty());
  ASSERT_EQ(Final(g_link), target) << "the set-up made no link";
  services::FileStore store(g_link);
  ASSERT_FALSE(store.Add("shop", {"c2VhbGVk", "a2V5"}));
  ASSERT_FALSE(store.Update("shop", {"bmV3", "a2V5"}));
  EXPECT_EQ(Final(g_link), target) << "the link was replaced by a file";
  auto content = support::ReadFile(target, 1 << 20);
  ASSERT_TRUE(content.has_value());
  EXPECT_NE(content->find("bmV3"), std::string::npos) << *content;
  auto read = store.Read("shop");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->Cfg, "bmV3");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: services_link_test LINK TARGET\n");
    return 2;
  }
  g_link = argv[1];
  g_target = argv[2];
  return RUN_ALL_TESTS();
}

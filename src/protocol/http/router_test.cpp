/*
 * Tests target decoding and template matching separately, each through a table of inputs. The
 * router table shares one router across all its lookups, so the order of the templates is part of
 * what is tested.
 */
#include "protocol/http/router.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace protocol::http {
namespace {

// Only percent escapes are decoded, so "+" stays a plus. An escaped slash becomes a real one:
// "/%2Fc" turns into "//c". An absolute target without a path gives an empty string, which is a
// success and not an error.
TEST(TargetPath, DecodesThePathAndDropsTheQuery) {
  const struct {
    std::string target, path;
  } ok[] = {
      {"/sql?x=1", "/sql"},
      {"/a%20b/%2Fc", "/a b//c"},
      {"/a+b", "/a+b"},
      {"http://host:1/p/q?z", "/p/q"},
      {"http://host", ""},
      {"*", "*"},
  };
  for (const auto& c : ok) EXPECT_EQ(TargetPath(c.target).value_or("<err>"), c.path) << c.target;

  const struct {
    std::string target, err;
  } bad[] = {
      {"/a%zz", R"(parse "/a%zz": invalid URL escape "%zz")"},
      {"/a%2", R"(parse "/a%2": invalid URL escape "%2")"},
      {"sql", R"(parse "sql": invalid URI for request)"},
  };
  // The message quotes the whole target and then the bad escape, which is shorter than three
  // characters when the target ends early, as with "%2".
  for (const auto& c : bad) {
    auto r = TargetPath(c.target);
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

// Usable and unusable templates are mixed on purpose, so a rejected one must neither match nor
// disturb its neighbours. In entry 3 the inner (x|y) takes group 3, which makes c group 4.
TEST(Router, MatchTable) {
  Router r;
  const std::vector<std::string> templates = {
      "/sql",                 // 0
      "/svc/{name}",          // 1
      "/n/{id:[0-9]+}",       // 2
      "/two/{a}/{b:(x|y)z}/{c}",  // 3: a pattern's own group must not shift c
      "sql",                  // 4: no leading "/"
      "",                     // 5: empty
      "/bad/{x:[}",           // 6: pattern does not compile
      "/open/{x",             // 7: unbalanced
      "/first/{v}",           // 8
      "/first/{w}",           // 9: never reached, 8 comes first
      "/a b",                 // 10: literal text with a space
      "/re.x",                // 11: "." is literal
      "/caf\xc3\xa9",           // 12: UTF-8 text
      "/x\xff",               // 13: not UTF-8: never matches, as a pattern would not compile
  };
  // Add has to return consecutive indexes for rejected templates too, since the expected indexes
  // below count them.
  for (std::size_t i = 0; i < templates.size(); ++i) EXPECT_EQ(r.Add(templates[i]), i);

  using Vars = std::map<std::string, std::string>;
  // An index of nullopt means that no entry may match. "/rexx" is such a case: it would match
  // "/re.x" if the dot were read as a pattern.
  const struct {
    std::string path;
    std::optional<std::size_t> index;
    Vars vars;
  } cases[] = {
      {"/sql", 0, {}},
      {"/sql/", std::nullopt, {}},
      {"/SQL", std::nullopt, {}},
      {"/sqlx", std::nullopt, {}},
      {"/svc/main db", 1, {{"name", "main db"}}},
      {"/svc/", std::nullopt, {}},
      {"/svc/a/b", std::nullopt, {}},
      {"/n/42", 2, {{"id", "42"}}},
      {"/n/4x", std::nullopt, {}},
      {"/two/p/yz/q", 3, {{"a", "p"}, {"b", "yz"}, {"c", "q"}}},
      {"sql", std::nullopt, {}},
      {"", std::nullopt, {}},
      {"/bad/[", std::nullopt, {}},
      {"/open/{x", std::nullopt, {}},
      {"/first/1", 8, {{"v", "1"}}},
      {"/a b", 10, {}},
      {"/rexx", std::nullopt, {}},
      {"/re.x", 11, {}},
      {"/caf\xc3\xa9", 12, {}},
      {"/x\xff", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto m = r.Find(c.path);
    if (!c.index) {
      EXPECT_FALSE(m) << c.path << " matched entry " << (m ? m->index : 0);
      continue;
    }
    ASSERT_TRUE(m) << c.path;
    EXPECT_EQ(m->index, *c.index) << c.path;
    EXPECT_EQ(m->vars, c.vars) << c.path;
  }
}

}  // namespace
}  // namespace protocol::http

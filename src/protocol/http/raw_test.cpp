/*
 * Table tests for two header text helpers: one puts names into canonical form, the other keeps a
 * value on a single line.
 */
#include "protocol/http/raw.h"

#include <gtest/gtest.h>

namespace protocol::http {
namespace {

TEST(CanonicalMIMEHeaderKey, Table) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"x-request-id", "X-Request-Id"},
      {"X-REQUEST-ID", "X-Request-Id"},
      {"uSER-aGENT", "User-Agent"},
      {"User-Agent", "User-Agent"},
      {"kestrom-plugin-broker-path", "Kestrom-Plugin-Broker-Path"},
      {"a-1-c", "A-1-C"},
      {"foo-bar_baz", "Foo-Bar_baz"},  // only a dash starts a new word
      {"-foo", "-Foo"},
      {"www-authenticate", "Www-Authenticate"},
      {"", ""},
      // Not tokens: left exactly as they are.
      {"foo bar", "foo bar"},
      {"c ontent-type", "c ontent-type"},
      {"foo\nbar", "foo\nbar"},
      {"x-\xc3\xbf", "x-\xc3\xbf"},
      {"x:y", "x:y"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalMIMEHeaderKey(c.in), c.out) << c.in;
}

// CR and LF are each replaced by one space, so "\r\n" inside a value leaves two. Trimming comes
// after the replacement, so a value made only of line breaks ends up empty.
TEST(CleanHeaderValue, LineBreaksBecomeSpacesAndBlanksAreTrimmed) {
  EXPECT_EQ(CleanHeaderValue("a\r\nb"), "a  b");
  EXPECT_EQ(CleanHeaderValue(" \t x\ny \t"), "x y");
  EXPECT_EQ(CleanHeaderValue("\r\n"), "");
  EXPECT_EQ(CleanHeaderValue(""), "");
}

}  // namespace
}  // namespace protocol::http

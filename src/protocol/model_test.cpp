#include "protocol/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace protocol {
namespace {

TEST(Headers, LookupIsExactAndSetReplaces) {
  Headers h;
  h.AddKeyValue("X-Request-Id", "a");
  h.AddKeyValue("X-Request-Id", "b");
  // With two values under one key, the single-value lookup gives the first one added.
  EXPECT_EQ(h.GetKeyValue("X-Request-Id"), "a");
  EXPECT_EQ(h.GetKeyValues("X-Request-Id"), (std::vector<std::string>{"a", "b"}));
  // Key case counts: the lower-case spelling finds nothing and gives an empty string rather than
  // an error.
  EXPECT_EQ(h.GetKeyValue("x-request-id"), "");
  EXPECT_TRUE(h.GetKeyValues("Missing").empty());

  h.SetKeyValue("X-Request-Id", "c");
  EXPECT_EQ(h.GetKeyValues("X-Request-Id"), (std::vector<std::string>{"c"}));
  h.SetKeyValues("X-Request-Id", {"d", "e"});
  EXPECT_EQ(h.GetKeyValues("X-Request-Id"), (std::vector<std::string>{"d", "e"}));
}

TEST(CreateSuccessResponse, SetsHeadersOnlyForNonEmptyValues) {
  Response r = CreateSuccessResponse("SQL", "/broker", "true", 200, "T1");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "SQL");
  EXPECT_EQ(r.RequestID, "T1");
  EXPECT_EQ(r.Headers.GetKeyValue("Content-Type"), "text/json");
  EXPECT_EQ(r.Headers.GetKeyValue("Kestrom-Plugin-Broker-Path"), "/broker");
  EXPECT_EQ(r.Headers.GetKeyValue("Kestrom-Plugin-Persist-Data"), "true");
  EXPECT_EQ(r.Headers.GetKeyValue("X-Request-Id"), "T1");

  Response bare = CreateSuccessResponse("", "", "", 400, "");
  EXPECT_EQ(bare.Body, "");
  EXPECT_EQ(bare.Headers.size(), 1u);  // only Content-Type
  EXPECT_EQ(bare.RequestID, "");
}

TEST(SetError, KeepsAnOldBodyAsBase64AfterTheErrorText) {
  Response r = CreateSuccessResponse("abc", "/b", "true", 200, "T");
  r.SetError(500, support::Error::New("boom"));
  EXPECT_EQ(r.Status, 500);
  // The three bytes of "abc" make exactly one Base64 group, YWJj, so no padding follows.
  EXPECT_EQ(r.Body, "boom\nContent (Base64 Encoded):\nYWJj");
  EXPECT_EQ(r.Headers.GetKeyValue("Kestrom-Plugin-Error-Code"), "boom");
  EXPECT_EQ(r.Headers.GetKeyValue("Content-Type"), "text/plain");
  // An empty body is still a body.
  Response e = CreateSuccessResponse("", "", "", 200, "");
  e.SetError(400, support::Error::New("bad"));
  EXPECT_EQ(e.Body, "bad\nContent (Base64 Encoded):\n");
}

TEST(CreateErrorResponse, BodyIsTheErrorTextAndRequestIDStaysEmpty) {
  Response r = CreateErrorResponse(404, "/errors", support::Error::New("invalid plugin path"));
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Body, "invalid plugin path");
  EXPECT_EQ(r.RequestID, "");
  EXPECT_EQ(r.Headers.GetKeyValue("Kestrom-Plugin-Broker-Path"), "/errors");
  EXPECT_FALSE(r.Headers.Has("X-Request-Id"));

  Response nb = CreateErrorResponse(500, "", support::Error::New("x"));
  EXPECT_FALSE(nb.Headers.Has("Kestrom-Plugin-Broker-Path"));
}

TEST(Request, ReadBodyReportsTheDeferredError) {
  Request r;
  r.Body = "partial";
  EXPECT_EQ(r.ReadBody().value(), "partial");
  r.BodyError = support::Error::New("unexpected EOF");
  // Body still holds "partial" here; ReadBody looks at BodyError first, so the bytes read before
  // the failure are withheld.
  ASSERT_FALSE(r.ReadBody());
  EXPECT_EQ(r.ReadBody().error(), r.BodyError);
}

}  // namespace
}  // namespace protocol

#include "handlers/payload.h"

#include <gtest/gtest.h>

#include "handlers/common.h"
#include "support/base64.h"

namespace handlers {
namespace {

std::string B64(std::string_view json) { return support::Base64Encode(json); }

// Base64 errors are expected without the "invalid input data: " prefix, because decoding ends
// before the rules are reached. The cases with several missing members fix the order of the
// failure lines, which follows the schema and not the JSON.
TEST(UnmarshalBase64JSON, DecodesAndChecksEveryRule) {
  struct Case {
    const char* name;
    std::string body;
    std::string err;  // "" for success
  } cases[] = {
      {"all fields", B64(R"({"service":"s","sql":"select 1","sessionID":"1.2.3.4_abc"})"), ""},
      {"case-insensitive names, unknown ignored", B64(R"({"SERVICE":"s","Sql":"q","sessionid":"x","extra":[1]})"), ""},
      {"blanks pass required", B64(R"({"service":" ","sql":" ","sessionID":" "})"), ""},
      {"missing session",
       B64(R"({"service":"s","sql":"q"})"),
       "invalid input data: Key: 'SQLPayload.SessionID' Error:Field validation for 'SessionID' failed on the "
       "'required' tag"},
      {"two missing, in field order",
       B64(R"({"sql":"q"})"),
       "invalid input data: Key: 'SQLPayload.Service' Error:Field validation for 'Service' failed on the "
       "'required' tag\nKey: 'SQLPayload.SessionID' Error:Field validation for 'SessionID' failed on the "
       "'required' tag"},
      {"null object leaves every field empty",
       B64("null"),
       "invalid input data: Key: 'SQLPayload.Service' Error:Field validation for 'Service' failed on the "
       "'required' tag\nKey: 'SQLPayload.SQL' Error:Field validation for 'SQL' failed on the 'required' tag\n"
       "Key: 'SQLPayload.SessionID' Error:Field validation for 'SessionID' failed on the 'required' tag"},
      {"not base64", "eyJ*", "illegal base64 data at input byte 3"},
      {"unpadded base64", "e30", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    // A new record for each case, so that a value left by an earlier one cannot satisfy a required
    // rule.
    SQLPayload p;
    const support::Error err = UnmarshalBase64JSON(c.body, p);
    // Success is checked through the same comparison: an empty Error is expected to have an empty
    // message.
    EXPECT_EQ(err.message(), c.err) << c.name;
  }
}

TEST(UnmarshalBase64JSON, LineBreaksInsideBase64AreSkipped) {
  std::string body = B64(R"({"service":"svc","sql":"select 1","sessionID":"a_b"})");
  std::string broken;
  // Ten is not a multiple of four, so some breaks fall inside a four-character Base64 group and
  // not just between groups.
  for (std::size_t i = 0; i < body.size(); i += 10) broken += body.substr(i, 10) + "\r\n";
  SQLPayload p;
  // An error converts to true, so ASSERT_FALSE means success; a failure ends the test before the
  // fields are compared.
  ASSERT_FALSE(UnmarshalBase64JSON(broken, p));
  EXPECT_EQ(p.Service, "svc");
  EXPECT_EQ(p.SQL, "select 1");
  EXPECT_EQ(p.SessionID, "a_b");
}

TEST(UnmarshalBase64JSON, RejectsWhatIsNotOneFittingJSONObject) {
  const std::string bodies[] = {
      "",                                       // empty body
      B64(R"({"count":"5","sessionID":"s"})"),  // wrong JSON type
      B64(R"({"count":1} {})"),                 // more than one value
      B64("[1]"),                               // not an object
      B64(R"({"count":1.5,"sessionID":"s"})"),  // not an integer
  };
  for (const auto& body : bodies) {
    ReadLogPayload p;
    EXPECT_TRUE(UnmarshalBase64JSON(body, p)) << body;
  }
}

// Takes both sides of the limit: -1 breaks the "min" rule and 0 passes. The session id is given in
// both, so Count alone decides the result.
TEST(UnmarshalBase64JSON, CountMustNotBeNegative) {
  ReadLogPayload p;
  EXPECT_EQ(UnmarshalBase64JSON(B64(R"({"count":-1,"sessionID":"s"})"), p).message(),
            "invalid input data: Key: 'ReadLogPayload.Count' Error:Field validation for 'Count' failed on the 'min' "
            "tag");
  ReadLogPayload zero;
  EXPECT_FALSE(UnmarshalBase64JSON(B64(R"({"count":0,"sessionID":"s"})"), zero));
}

TEST(Handlers, TracePrefixAndSessionTransaction) {
  EXPECT_EQ(TracePrefix("SQL", "1.2.3.4_abc\"\n"), R"([SQL] TRACE_ID: "1.2.3.4_abc\"\n")");
  const struct {
    const char* session;
    const char* tx;
  } cases[] = {{"10.0.0.1_abc_def", "abc"}, {"10.0.0.1_abc", "abc"}, {"nounderscore", ""}, {"a__b", ""}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(SessionTransaction(c.session), c.tx) << c.session;
}

}  // namespace
}  // namespace handlers

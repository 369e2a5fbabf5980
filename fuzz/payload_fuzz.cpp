// The action payloads over arbitrary bytes, decoded into every payload
// record. Each input is tried twice: as the request body itself (Base64
// text) and as the JSON text inside it (encoded here), so that mutations
// reach the JSON reader and the record rules, not only the Base64 decoder.

#include <string>

#include "fuzz/check.h"
#include "handlers/payload.h"
#include "support/base64.h"

namespace {

using namespace handlers;

// A payload that decodes keeps its record's rules.
bool Valid(const SQLPayload& p) { return !p.Service.empty() && !p.SQL.empty() && !p.SessionID.empty(); }
bool Valid(const TestNewConnPayload& p) { return !p.Config.empty() && !p.Key.empty() && !p.SessionID.empty(); }
bool Valid(const TestExistingConnPayload& p) { return !p.Service.empty() && !p.SessionID.empty(); }
bool Valid(const RemoveServicePayload& p) { return !p.Service.empty() && !p.SessionID.empty(); }
bool Valid(const AddServicePayload& p) {
  return !p.Service.empty() && !p.Config.empty() && !p.Key.empty() && !p.SessionID.empty();
}
bool Valid(const UpdateServicePayload& p) {
  return !p.Service.empty() && !p.Config.empty() && !p.Key.empty() && !p.SessionID.empty();
}
bool Valid(const ReadServicesPayload& p) { return !p.SessionID.empty(); }
bool Valid(const ReadLogPayload& p) { return p.Count >= 0 && !p.SessionID.empty(); }

template <class Payload>
void Decode(std::string_view body) {
  Payload p;
  const support::Error err = UnmarshalBase64JSON(body, p);
  if (!err) FUZZ_CHECK(Valid(p), "a decoded payload keeps its rules");
}

void DecodeAll(std::string_view body) {
  Decode<SQLPayload>(body);
  Decode<TestNewConnPayload>(body);
  Decode<TestExistingConnPayload>(body);
  Decode<RemoveServicePayload>(body);
  Decode<AddServicePayload>(body);
  Decode<UpdateServicePayload>(body);
  Decode<ReadServicesPayload>(body);
  Decode<ReadLogPayload>(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  DecodeAll(input);
  DecodeAll(support::Base64Encode(input));
  return 0;
}

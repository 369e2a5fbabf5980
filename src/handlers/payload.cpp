/*
 * Decodes an action's Base64 JSON payload into its record and checks the record's rules. The
 * SchemaOf overload for the record's type ties JSON keys and rules to the members of the caller's
 * target, and Decode then runs the steps in order. A decoding error ends the work at once, while
 * broken rules are gathered into one error.
 */
#include "handlers/payload.h"

#include <functional>
#include <vector>

#include <fmt/format.h>

#include "support/base64.h"
#include "support/json.h"

namespace handlers {
namespace {

namespace j = support::json;
using support::Error;

// One field of a payload record: where its JSON member goes and its rule.
struct Rule {
  const char* field;  // the record's field name, used in rule failures
  const char* tag;    // "required" or "min"
  // Reads the target's member at the time of the call, so it tells something only once the JSON
  // has been decoded.
  std::function<bool()> broken;
};

// The fields and rules of one record, filled side by side by chained calls. The rules refer to the
// target's own members, so a Schema may be returned by value but must not be used after the target
// is gone.
class Schema {
 public:
  explicit Schema(const char* record) : record_(record) {}

  Schema& Text(const char* key, const char* field, std::string& out) {
    fields_.push_back(j::Str(key, out, record_));
    // Capturing the reference parameter binds to the record's string itself, so the check stays
    // valid after Text returns. Only emptiness breaks the rule: " " passes.
    rules_.push_back({field, "required", [&out] { return out.empty(); }});
    return *this;
  }
  Schema& Count(const char* key, const char* field, std::int64_t& out) {
    fields_.push_back(j::Integer(key, out, record_, "int64"));
    // Zero passes, and it is also the value ReadLogPayload starts with.
    rules_.push_back({field, "min", [&out] { return out < 0; }});
    return *this;
  }

  Error Decode(std::string_view body) const {
    auto raw = support::Base64Decode(body);
    if (!raw) return raw.error();
    auto doc = j::ParseOne(*raw);
    if (!doc) return doc.error();
    j::State st;
    if (Error e = j::DecodeObject(*doc, record_, fields_, st)) return e;
    // DecodeObject can return no error and still leave one in st.saved; it goes out before the
    // rules are checked.
    if (st.saved) return st.saved;
    std::string failures;
    // Every rule is tried, in the order the fields were added: an SQLPayload given only "sql"
    // yields two lines, Service and then SessionID.
    for (const Rule& r : rules_) {
      if (!r.broken()) continue;
      if (!failures.empty()) failures += '\n';
      failures += fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the '{}' tag", record_,
                              r.field, r.field, r.tag);
    }
    if (!failures.empty()) return Error::New("invalid input data: " + failures);
    return {};
  }

 private:
  std::string record_;
  std::vector<j::Field> fields_;
  std::vector<Rule> rules_;
};

Schema SchemaOf(SQLPayload& p) {
  Schema s("SQLPayload");
  s.Text("service", "Service", p.Service).Text("sql", "SQL", p.SQL).Text("sessionID", "SessionID", p.SessionID);
  return s;
}
Schema SchemaOf(TestNewConnPayload& p) {
  Schema s("TestNewConnPayload");
  s.Text("config", "Config", p.Config).Text("key", "Key", p.Key).Text("sessionID", "SessionID", p.SessionID);
  return s;
}
Schema SchemaOf(TestExistingConnPayload& p) {
  Schema s("TestExistingConnPayload");
  s.Text("service", "Service", p.Service).Text("sessionID", "SessionID", p.SessionID);
  return s;
}
Schema SchemaOf(RemoveServicePayload& p) {
  Schema s("RemoveServicePayload");
  s.Text("service", "Service", p.Service).Text("sessionID", "SessionID", p.SessionID);
  return s;
}
// Add and update carry the same four members; `record` makes the failure lines name the right
// payload.
template <class P>
Schema ServiceSchema(const char* record, P& p) {
  Schema s(record);
  s.Text("service", "Service", p.Service)
      .Text("config", "Config", p.Config)
      .Text("key", "Key", p.Key)
      .Text("sessionID", "SessionID", p.SessionID);
  return s;
}
Schema SchemaOf(AddServicePayload& p) { return ServiceSchema("AddServicePayload", p); }
Schema SchemaOf(UpdateServicePayload& p) { return ServiceSchema("UpdateServicePayload", p); }
Schema SchemaOf(ReadServicesPayload& p) {
  Schema s("ReadServicesPayload");
  s.Text("sessionID", "SessionID", p.SessionID);
  return s;
}
Schema SchemaOf(ReadLogPayload& p) {
  Schema s("ReadLogPayload");
  s.Count("count", "Count", p.Count).Text("sessionID", "SessionID", p.SessionID);
  return s;
}

}  // namespace

template <class Payload>
support::Error UnmarshalBase64JSON(std::string_view body, Payload& target) {
  // After a broken rule the target still holds what was decoded, so callers must go by the
  // returned error and not by the fields.
  return SchemaOf(target).Decode(body);
}

// The template's body is in this file alone, so a new payload type needs a line here as well as a
// SchemaOf overload, or its callers in other files will not link.
template support::Error UnmarshalBase64JSON(std::string_view, SQLPayload&);
template support::Error UnmarshalBase64JSON(std::string_view, TestNewConnPayload&);
template support::Error UnmarshalBase64JSON(std::string_view, TestExistingConnPayload&);
template support::Error UnmarshalBase64JSON(std::string_view, RemoveServicePayload&);
template support::Error UnmarshalBase64JSON(std::string_view, AddServicePayload&);
template support::Error UnmarshalBase64JSON(std::string_view, UpdateServicePayload&);
template support::Error UnmarshalBase64JSON(std::string_view, ReadServicesPayload&);
template support::Error UnmarshalBase64JSON(std::string_view, ReadLogPayload&);

}  // namespace handlers

/*
 * Parses JSON with nlohmann's library and copies an object's members into fields through a table
 * of readers. The two parse functions turn blank text and the library's exceptions into Error
 * values. DecodeObject then matches each member to a Field and hands it to that field's reader,
 * with State carrying the first type mismatch along so that decoding can go on past it.
 */
#include "support/jsondec.h"

#include <sstream>

namespace support::json {
namespace {

bool Blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// bracketed tag says nothing to a reader of our errors.
std::string Clean(const char* what) {
  std::string_view s(what);
  if (!s.empty() && s.front() == '[') {
    const auto end = s.find("] ");
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

}  // namespace

// Stream extraction stops after one value, so text after it is left unread: `{"a":1} xyz` gives
// the object.
Result<Value> ParseFirst(std::string_view text) {
  if (Blank(text)) return Fail(Error::New("EOF"));
  try {
    std::istringstream in{std::string(text)};
    Value v;
    in >> v;
    return v;
  } catch (const std::exception& e) {
    return Fail(Error::New(Clean(e.what())));
  }
}

// Unlike ParseFirst, parse() takes the whole text, so anything but whitespace after the value is
// an error.
Result<Value> ParseOne(std::string_view text) {
  if (Blank(text)) return Fail(Error::New("unexpected end of JSON input"));
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(Error::New(Clean(e.what())));
  }
}

std::string_view TypeWord(const Value& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Error DecodeObject(const Value& v, std::string_view where, const std::vector<Field>& fields, State& st) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    // A mismatch does not stop the decoding: only the first is kept, and the caller must look at
    // st.saved as well as the returned Error.
    if (!st.saved) st.saved = Error::Format("json: cannot unmarshal {} into value of type {}", TypeWord(v), where);
    return {};
  }
  for (const auto& [key, val] : v.items()) {
    const Field* hit = nullptr;
    for (const auto& f : fields)
      if (f.name == key) {
        hit = &f;
        break;
      }
    // Exact names win over case-folded ones: with fields "ID" and "id", the key "id" takes the
    // second and "Id" the first.
    if (!hit)
      for (const auto& f : fields)
        if (EqualFold(f.name, key)) {
          hit = &f;
          break;
        }
    if (!hit) continue;
    // A null leaves the field as it was, unless its reader is custom and handles null itself.
    if (val.is_null() && !hit->custom) continue;
    if (Error e = hit->read(val, st)) return e;
  }
  return {};
}

}  // namespace support::json

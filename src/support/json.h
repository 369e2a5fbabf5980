#pragma once
// JSON the way Go's encoding/json reads and writes it, so that files and
// payloads move freely between this plugin and its Go peers.
//
// Reading: the text is parsed into a generic value first (syntax errors stop
// at once, with Go's texts), then decoded into records member by member:
// a member matches a field by exact name, else without regard to case (Go's
// folding, so the Kelvin sign matches "k"); unknown members are ignored; a
// member that appears twice is decoded twice, so the later one wins; null
// leaves a field as it is; a value of the wrong JSON type is an error
// reported once the whole value has been decoded (the first one wins).
// Invalid UTF-8 in strings and lone surrogate escapes become U+FFFD.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace support::json {

// Objects keep every member in text order, duplicates included.
using Value = nlohmann::ordered_json;

// Nesting deeper than this is refused ("invalid character '[' exceeded max
// depth"), as Go's reader refuses it. Neither the reader nor any later walk
// of a document recurses per level, so the bound holds on any thread stack.
inline constexpr int kMaxDepth = 10000;

// The first JSON value of `text`, as Go's json.Decoder reads it: anything
// after it is ignored; blank input fails with "EOF", a value cut short with
// "unexpected EOF".
Result<Value> ParseFirst(std::string_view text);
// Exactly one JSON value and nothing but blanks after it, as Go's
// json.Unmarshal checks it ("unexpected end of JSON input" when cut short).
Result<Value> ParseOne(std::string_view text);

// JSON type word for messages: "string", "number", "bool", "array", "object".
std::string_view TypeWord(const Value& v);

// Whether two member names are equal under Go's case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Appends `s` as a JSON string the way Go's Marshal writes it: HTML-safe
// (<, > and & as \u003c...), U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd.
void AppendString(std::string& out, std::string_view s);

// Collects decoding errors: a type mismatch is remembered (first one wins) and
// decoding goes on; a failing custom reader ends decoding at once.
struct State {
  Error saved;
  // A member's value does not fit the field `field` ("Record.member").
  void Mismatch(const Value& v, std::string_view field, std::string_view type) {
    MismatchText(TypeWord(v), field, type);
  }
  // The same with the value described by `what` ("number 1.5").
  void MismatchText(std::string_view what, std::string_view field, std::string_view type) {
    if (!saved)
      saved = Error::Format("json: cannot unmarshal {} into Go struct field {} of type {}", what, field, type);
  }
  // A whole value does not fit the type `type`.
  void MismatchValue(const Value& v, std::string_view type) {
    if (!saved) saved = Error::Format("json: cannot unmarshal {} into Go value of type {}", TypeWord(v), type);
  }
};

// One field of a record: its JSON name and how a member's value is stored.
// The reader gets the member's value (never called for null unless
// `custom`, which mirrors a type with its own reader) and returns an error only
// to end decoding.
struct Field {
  std::string name;
  std::function<Error(const Value&, State&)> read;
  bool custom = false;
};

// Decodes an object member by member into `fields`. `where` names the record
// for messages ("Configuration"). Null leaves everything as it is; any other
// non-object value is a mismatch.
Error DecodeObject(const Value& v, std::string_view where, const std::vector<Field>& fields, State& st);

// A number's text for messages, as Go quotes the literal ("1.5", "300").
std::string NumberText(const Value& v);

// Typed field readers. `field` is "Record.member" for messages.
inline Field Str(std::string name, std::string& out, std::string where) {
  return {name, [&out, where = where + "." + name](const Value& v, State& st) {
            if (v.is_string())
              out = v.get<std::string>();
            else
              st.Mismatch(v, where, "string");
            return Error{};
          }};
}

inline Field Bool(std::string name, bool& out, std::string where) {
  return {name, [&out, where = where + "." + name](const Value& v, State& st) {
            if (v.is_boolean())
              out = v.get<bool>();
            else
              st.Mismatch(v, where, "bool");
            return Error{};
          }};
}

template <class Int>
Field Integer(std::string name, Int& out, std::string where, std::string_view type = "int") {
  return {name, [&out, where = where + "." + name, type = std::string(type)](const Value& v, State& st) {
            if (v.is_number_integer() && !v.is_number_unsigned()) {
              const auto x = v.get<std::int64_t>();
              if (x >= std::numeric_limits<Int>::min() && x <= std::numeric_limits<Int>::max()) {
                out = static_cast<Int>(x);
                return Error{};
              }
            } else if (v.is_number_unsigned()) {
              const auto x = v.get<std::uint64_t>();
              if (x <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
                out = static_cast<Int>(x);
                return Error{};
              }
            }
            // Go names the literal when a number does not fit an integer.
            if (v.is_number())
              st.MismatchText("number " + NumberText(v), where, type);
            else
              st.Mismatch(v, where, type);
            return Error{};
          }};
}

}  // namespace support::json

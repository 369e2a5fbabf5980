#pragma once
// Decoding JSON into records the way the system's peers expect: member names
// match a field exactly or else without regard to letter case, unknown members
// are ignored, null leaves a field as it is, and a value of the wrong JSON type
// is an error (the first such error is reported once decoding is done).

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace support::json {

using Value = nlohmann::ordered_json;

// The first JSON value of `text`; anything after it is ignored. Empty input
// (or only blanks) fails with "EOF".
Result<Value> ParseFirst(std::string_view text);
// Exactly one JSON value, nothing but blanks after it.
Result<Value> ParseOne(std::string_view text);

// JSON type word for messages: "string", "number", "bool", "array", "object".
std::string_view TypeWord(const Value& v);

bool EqualFold(std::string_view a, std::string_view b);

// Collects decoding errors: a type mismatch is remembered (first one wins) and
// decoding goes on; a failing custom reader ends decoding at once.
struct State {
  Error saved;
  void Mismatch(const Value& v, std::string_view field, std::string_view type) {
    if (!saved)
      saved = Error::Format("json: cannot unmarshal {} into field {} of type {}", TypeWord(v), field,
                            type);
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
// for messages ("Configuration"). Non-object values are a mismatch.
Error DecodeObject(const Value& v, std::string_view where, const std::vector<Field>& fields, State& st);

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
            st.Mismatch(v, where, type);
            return Error{};
          }};
}

}  // namespace support::json

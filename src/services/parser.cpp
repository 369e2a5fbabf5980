/*
 * Recovers connection settings in a chain: the stored key text goes through the RSA decipher, the
 * Base64 in its answer becomes the AES key, and that key opens the Base64-decoded configuration,
 * whose JSON is decoded and checked for empty fields. The first step that fails ends the chain.
 * The answer, the key and the plaintext are wiped by scope guards, the parsed document and
 * rejected settings by explicit calls. What a successful call returns is the caller's to wipe.
 */
#include "services/parser.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "support/base64.h"
#include "support/json.h"
#include "support/wipe.h"

namespace services {
namespace {

void Wipe(std::string& s) { support::WipeString(s); }

// Wipes a string on every way out of the scope.
class WipeOnExit {
 public:
  // Keeps a reference, so the guard must be declared after its string: locals are destroyed in
  // reverse order.
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit() { Wipe(s_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
};


// The parsed document holds copies of every value, the password among them.
// Walked with a stack of its own: the nesting is the sender's choice.
void WipeJSON(support::json::Value& root) {
  // Pointers into the tree stay valid because the walk adds and removes no element.
  std::vector<support::json::Value*> todo{&root};
  while (!todo.empty()) {
    support::json::Value* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      Wipe(v->get_ref<std::string&>());
    } else if (v->is_structured()) {
      for (auto& item : *v) todo.push_back(&item);
    }
  }
}

// Parse errors name only an offset: the text may hold secrets.
support::Result<support::json::Value> ParseJSON(std::string_view text) {
  try {
    return support::json::Value::parse(text.begin(), text.end());
  } catch (const support::json::Value::parse_error& e) {
    // The byte count starts at 1, so input that stops early fails past its end: {"dbtype":"mysql"
    // has 17 characters and fails at 18.
    if (e.byte > text.size()) return support::Fail(support::Error::New("unexpected end of JSON input"));
    return support::Fail(support::Error::Format("invalid JSON at byte offset {}", e.byte));
  } catch (const std::exception&) {
    return support::Fail(support::Error::New("invalid JSON"));
  }
}

support::Error Decode(std::string_view text, ConnectionSettings& out) {
  auto doc = ParseJSON(text);
  if (!doc) return doc.error();
  const std::string where = "Config";
  const std::vector<support::json::Field> fields = {
      support::json::Str("dbtype", out.Type, where),
      support::json::Str("server", out.Server, where),
      support::json::Str("port", out.Port, where),
      support::json::Str("user", out.User, where),
      support::json::Str("password", out.Password, where),
      support::json::Str("db", out.DBName, where),
  };
  support::json::State st;
  support::Error err = support::json::DecodeObject(*doc, where, fields, st);
  // Done before either error is looked at, so that the failure paths wipe the document too.
  WipeJSON(*doc);
  if (err) return err;
  // A type mismatch may be saved in the state instead of returned, so success needs both errors
  // empty.
  return st.saved;
}

// Every field is required (non-empty); all are checked, in field order.
support::Error Validate(const ConnectionSettings& c) {
  const std::array<std::pair<std::string_view, const std::string*>, 6> fields = {{
      {"Type", &c.Type},
      {"Server", &c.Server},
      {"Port", &c.Port},
      {"User", &c.User},
      {"Password", &c.Password},
      {"DBName", &c.DBName},
  }};
  std::string failures;
  for (const auto& [name, value] : fields) {
    if (!value->empty()) continue;
    if (!failures.empty()) failures += '\n';
    failures += fmt::format("Key: 'Config.{0}' Error:Field validation for '{0}' failed on the "
                            "'required' tag",
                            name);
  }
  if (failures.empty()) return {};
  return support::Error::Format("invalid input data: {}", failures);
}

}  // namespace

support::Result<std::string> ConfigParser::Decrypt(std::string_view key, std::string_view cfg) {
  auto answer = rsaDecipher_.Decrypt({}, key);
  if (!answer) return support::Fail(answer.error());
  WipeOnExit wipeAnswer(*answer);

  auto aesKey = support::Base64Decode(*answer);
  if (!aesKey) return support::Fail(aesKey.error());
  WipeOnExit wipeKey(*aesKey);

  auto data = support::Base64Decode(cfg);
  if (!data) return support::Fail(data.error());
  return aesDecipher_.Decrypt(*aesKey, *data);
}

support::Result<ConnectionSettings> ConfigParser::Parse(std::string_view key, std::string_view cfg) {
  auto plain = Decrypt(key, cfg);
  if (!plain) return support::Fail(plain.error());
  WipeOnExit wipePlain(*plain);

  ConnectionSettings config;
  support::Error err = Decode(*plain, config);
  // Skipped after a decode error: a numeric port is reported as a type mismatch, not as an empty
  // Port.
  if (!err) err = Validate(config);
  if (err) {
    Wipe(config);
    return support::Fail(err);
  }
  return config;
}

// The list is written by hand: a new settings field must be added here and to the tables in Decode
// and Validate.
void Wipe(ConnectionSettings& c) {
  for (std::string* f : {&c.Type, &c.Server, &c.Port, &c.User, &c.Password, &c.DBName}) Wipe(*f);
}

}  // namespace services

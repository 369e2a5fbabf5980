#include "services/services_json.h"

#include "support/json.h"

namespace services {

namespace j = support::json;

std::string EncodeServices(const EncryptedServices& m) {
  if (m.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [name, e] : m) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    j::AppendString(out, name);
    out += ": {\n    \"cfg\": ";
    j::AppendString(out, e.Cfg);
    out += ",\n    \"key\": ";
    j::AppendString(out, e.Key);
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

support::Result<EncryptedServices> DecodeServices(std::string_view text) {
  auto doc = j::ParseOne(text);
  if (!doc) return support::Fail(doc.error());
  EncryptedServices m;
  j::State st;
  if (doc->is_object()) {
    // Every entry is decoded into a fresh record, so a later duplicate
    // replaces an earlier one as a whole, as Go does for map elements.
    for (const auto& [name, value] : doc->items()) {
      EncryptedService e;
      const std::vector<j::Field> fields = {j::Str("cfg", e.Cfg, "ConfigEncrypted"),
                                            j::Str("key", e.Key, "ConfigEncrypted")};
      if (auto err = j::DecodeObject(value, "dbconf.ConfigEncrypted", fields, st)) return support::Fail(err);
      m.insert_or_assign(name, std::move(e));
    }
  } else if (!doc->is_null()) {
    st.MismatchValue(*doc, "dbconf.Encrypted");
  }
  if (st.saved) return support::Fail(st.saved);
  return m;
}

}  // namespace services

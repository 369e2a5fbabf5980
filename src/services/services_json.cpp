#include "services/services_json.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "support/gotext.h"
#include "support/utf8.h"

namespace services {
namespace {

using support::Error;

// One UTF-8 sequence at s[i]: the code point and its length, or nothing
// for an invalid byte (which then counts as one byte on its own).
std::optional<std::pair<char32_t, std::size_t>> DecodeRune(std::string_view s, std::size_t i) {
  char32_t r = 0;
  const int w = support::DecodeRune(s, i, r);
  if (w == 0) return std::nullopt;
  return std::pair<char32_t, std::size_t>{r, static_cast<std::size_t>(w)};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// Go's encodeState.string with HTML escaping on (what Marshal uses).
void WriteString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const auto r = DecodeRune(s, i);
    if (!r) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (r->first == 0x2028 || r->first == 0x2029) {
      out += r->first == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r->second));
    }
    i += r->second;
  }
  out += '"';
}

// Matches an entry member name the way Go's decoder finds a struct field:
// exactly, or else after case folding (where the Kelvin sign folds to K).
bool FoldEquals(std::string_view name, std::string_view upper) {
  std::size_t i = 0;
  for (const char want : upper) {
    if (i >= name.size()) return false;
    const char c = name[i];
    if (c == want || c == want - 'A' + 'a') {
      ++i;
    } else if (want == 'K' && name.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == name.size();
}

// A recursive-descent reader with Go's Unmarshal semantics for the one
// shape the services file has. Syntax errors stop at once; type errors are
// remembered and reported after the whole text has been checked, as Go does.
class Decoder {
 public:
  explicit Decoder(std::string_view s) : s_(s) {}

  support::Result<EncryptedServices> Run() {
    EncryptedServices m;
    SkipSpace();
    if (!DecodeTop(m)) return support::Fail(syntax_);
    SkipSpace();
    if (pos_ < s_.size()) return support::Fail(Invalid("after top-level value"));
    if (typeErr_) return support::Fail(typeErr_);
    return m;
  }

 private:
  enum class Kind { String, Number, Object, Array, Bool, Null };

  static const char* KindName(Kind k) {
    switch (k) {
      case Kind::String: return "string";
      case Kind::Number: return "number";
      case Kind::Object: return "object";
      case Kind::Array: return "array";
      case Kind::Bool: return "bool";
      case Kind::Null: return "null";
    }
    return "value";
  }

  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  static std::string QuoteChar(char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string q = support::Quote(std::string_view(&c, 1));
    q.front() = '\'';
    q.back() = '\'';
    return q;
  }

  Error Invalid(std::string_view context) {
    if (AtEnd()) return Error::New("unexpected end of JSON input");
    return Error::Format("invalid character {} {}", QuoteChar(Peek()), context);
  }

  bool Fail(std::string_view context) {
    syntax_ = Invalid(context);
    return false;
  }

  void TypeError(Kind k, std::string_view target) {
    if (!typeErr_) typeErr_ = Error::Format("json: cannot unmarshal {} into {}", KindName(k), target);
  }

  std::optional<Kind> PeekKind() const {
    if (AtEnd()) return std::nullopt;
    switch (Peek()) {
      case '"': return Kind::String;
      case '{': return Kind::Object;
      case '[': return Kind::Array;
      case 't':
      case 'f': return Kind::Bool;
      case 'n': return Kind::Null;
      default:
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) return Kind::Number;
        return std::nullopt;
    }
  }

  bool DecodeTop(EncryptedServices& m) {
    const auto k = PeekKind();
    if (!k) return Fail("looking for beginning of value");
    if (*k == Kind::Object) {
      return ParseObject([&](std::string name) {
        EncryptedService e;
        if (!DecodeEntry(e)) return false;
        m.insert_or_assign(std::move(name), std::move(e));
        return true;
      });
    }
    if (*k != Kind::Null) TypeError(*k, "Go value of type dbconf.Encrypted");
    return SkipValue(0);
  }

  bool DecodeEntry(EncryptedService& e) {
    const auto k = PeekKind();
    if (!k) return Fail("looking for beginning of value");
    if (*k == Kind::Object) {
      return ParseObject([&](std::string name) {
        std::string* field = nullptr;
        if (name == "cfg" || FoldEquals(name, "CFG")) field = &e.Cfg;
        else if (name == "key" || FoldEquals(name, "KEY")) field = &e.Key;
        if (!field) return SkipValue(2);
        const auto vk = PeekKind();
        if (vk == Kind::String) {
          std::string v;
          if (!ParseString(v)) return false;
          *field = std::move(v);
          return true;
        }
        if (vk && *vk != Kind::Null) {
          TypeError(*vk, fmt::format("Go struct field ConfigEncrypted.{} of type string",
                                     field == &e.Cfg ? "cfg" : "key"));
        }
        return SkipValue(2);
      });
    }
    if (*k != Kind::Null) TypeError(*k, "Go value of type dbconf.ConfigEncrypted");
    return SkipValue(1);
  }

  // Parses an object at pos_, calling member(name) with pos_ at the value.
  template <class F>
  bool ParseObject(F&& member) {
    if (++depth_ > kMaxDepth) return Fail("exceeded max depth");
    ++pos_;  // '{'
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      --depth_;
      return true;
    }
    for (;;) {
      if (AtEnd() || Peek() != '"') return Fail("looking for beginning of object key string");
      std::string name;
      if (!ParseString(name)) return false;
      SkipSpace();
      if (AtEnd() || Peek() != ':') return Fail("after object key");
      ++pos_;
      SkipSpace();
      if (!member(std::move(name))) return false;
      SkipSpace();
      if (AtEnd()) return Fail("after object key:value pair");
      if (Peek() == ',') {
        ++pos_;
        SkipSpace();
        continue;
      }
      if (Peek() == '}') {
        ++pos_;
        --depth_;
        return true;
      }
      return Fail("after object key:value pair");
    }
  }

  bool SkipValue(int) {
    const auto k = PeekKind();
    if (!k) return Fail("looking for beginning of value");
    switch (*k) {
      case Kind::String: {
        std::string ignored;
        return ParseString(ignored);
      }
      case Kind::Object:
        return ParseObject([&](std::string) { return SkipValue(0); });
      case Kind::Array: {
        if (++depth_ > kMaxDepth) return Fail("exceeded max depth");
        ++pos_;
        SkipSpace();
        if (!AtEnd() && Peek() == ']') {
          ++pos_;
          --depth_;
          return true;
        }
        for (;;) {
          if (!SkipValue(0)) return false;
          SkipSpace();
          if (AtEnd()) return Fail("after array element");
          if (Peek() == ',') {
            ++pos_;
            SkipSpace();
            continue;
          }
          if (Peek() == ']') {
            ++pos_;
            --depth_;
            return true;
          }
          return Fail("after array element");
        }
      }
      case Kind::Number: return ParseNumber();
      case Kind::Bool:
        return Peek() == 't' ? Literal("true") : Literal("false");
      case Kind::Null: return Literal("null");
    }
    return false;
  }

  bool Literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (AtEnd() || Peek() != word[i]) {
        return Fail(fmt::format("in literal {} (expecting {})", word, QuoteChar(word[i])));
      }
    }
    return true;
  }

  bool Digits() {
    if (AtEnd() || Peek() < '0' || Peek() > '9') return false;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
    return true;
  }

  bool ParseNumber() {
    if (Peek() == '-') ++pos_;
    if (AtEnd()) return Fail("in numeric literal");
    if (Peek() == '0') {
      ++pos_;
    } else if (!Digits()) {
      return Fail("in numeric literal");
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (!Digits()) return Fail("after decimal point in numeric literal");
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (!Digits()) return Fail("in exponent of numeric literal");
    }
    return true;
  }

  std::optional<char32_t> Hex4() {
    if (s_.size() - pos_ < 4) return std::nullopt;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= char32_t(c - '0');
      else if (c >= 'a' && c <= 'f') v |= char32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= char32_t(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  // Go's unquote: escapes resolved, lone surrogates and invalid UTF-8 bytes
  // replaced by U+FFFD.
  bool ParseString(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (AtEnd()) return Fail("in string literal");
      const auto c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail("in string literal");
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return Fail("in string literal");
        const char e = Peek();
        ++pos_;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto r = Hex4();
            if (!r) {
              while (!AtEnd() && ((Peek() >= '0' && Peek() <= '9') || (Peek() >= 'a' && Peek() <= 'f') ||
                                  (Peek() >= 'A' && Peek() <= 'F')))
                ++pos_;
              return Fail("in \\u hexadecimal character escape");
            }
            pos_ += 4;
            if (*r >= 0xD800 && *r < 0xDC00) {
              // A high surrogate pairs only with an immediately following
              // low one; otherwise it stands alone and is replaced.
              if (s_.substr(pos_, 2) == "\\u") {
                pos_ += 2;
                const auto lo = Hex4();
                if (lo && *lo >= 0xDC00 && *lo < 0xE000) {
                  pos_ += 4;
                  AppendRune(out, 0x10000 + ((*r - 0xD800) << 10) + (*lo - 0xDC00));
                  break;
                }
                pos_ -= 2;  // let the next loop round read that escape itself
              }
              AppendRune(out, kReplacement);
            } else if (*r >= 0xDC00 && *r < 0xE000) {
              AppendRune(out, kReplacement);
            } else {
              AppendRune(out, *r);
            }
            break;
          }
          default:
            --pos_;
            return Fail("in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      const auto r = DecodeRune(s_, pos_);
      if (!r) {
        AppendRune(out, kReplacement);
        ++pos_;
      } else {
        out.append(s_.substr(pos_, r->second));
        pos_ += r->second;
      }
    }
  }

  static constexpr int kMaxDepth = 10000;
  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  Error syntax_;
  Error typeErr_;
};

}  // namespace

std::string EncodeServices(const EncryptedServices& m) {
  if (m.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [name, e] : m) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    WriteString(out, name);
    out += ": {\n    \"cfg\": ";
    WriteString(out, e.Cfg);
    out += ",\n    \"key\": ";
    WriteString(out, e.Key);
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

support::Result<EncryptedServices> DecodeServices(std::string_view text) { return Decoder(text).Run(); }

}  // namespace services

#include "support/json.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <optional>

#include "support/gofloat.h"
#include "support/gotext.h"
#include "support/utf8.h"

namespace support::json {
namespace {

constexpr char32_t kReplacement = 0xFFFD;


// A reader with the texts of Go's scanner. Input that ends inside a value
// reads differently for the two Go entry points: the Decoder says
// "unexpected EOF"; Unmarshal feeds the scanner one blank, which is an error
// of its own inside a number, a literal or an escape, and otherwise says
// "unexpected end of JSON input".
//
// Nesting is the sender's choice, so the arrays and objects being read are
// kept on a stack of their own rather than on the thread's: its depth is
// bounded by kMaxDepth alone, whatever the stack of the calling thread.
class Reader {
 public:
  Reader(std::string_view s, bool decoder) : s_(s), decoder_(decoder) {}

  Result<Value> First() {
    SkipSpace();
    Value v;
    if (!ParseValue(v)) return support::Fail(syntax_);
    return v;
  }

  Result<Value> One() {
    auto v = First();
    if (!v) return v;
    SkipSpace();
    if (!AtEnd()) return support::Fail(Invalid("after top-level value"));
    return v;
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  static std::string QuoteChar(char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string q = Quote(std::string_view(&c, 1));
    q.front() = '\'';
    q.back() = '\'';
    return q;
  }

  // `blankFails`: the context is one where a blank is no valid next byte.
  Error Invalid(std::string_view context, bool blankFails = false) const {
    if (AtEnd()) {
      if (decoder_) return Error::New("unexpected EOF");
      if (blankFails) return Error::Format("invalid character ' ' {}", context);
      return Error::New("unexpected end of JSON input");
    }
    return Error::Format("invalid character {} {}", QuoteChar(Peek()), context);
  }

  bool Fail(std::string_view context, bool blankFails = false) {
    syntax_ = Invalid(context, blankFails);
    return false;
  }

  // Reads one value into `root`. `slot` is where the next value goes: the
  // root, a new array element or a new member of the innermost open
  // container. The containers outlive the loop rounds that fill them: a
  // container only gets a new element once the previous one is complete,
  // so the pointers on the stack stay valid.
  bool ParseValue(Value& root) {
    std::vector<Value*> open;  // the arrays and objects being read, outermost first
    Value* slot = &root;
    for (;;) {
      if (AtEnd()) return Fail("looking for beginning of value");
      const char c = Peek();
      bool complete = true;
      if (c == '{' || c == '[') {
        if (open.size() >= static_cast<std::size_t>(kMaxDepth)) return Fail("exceeded max depth");
        const bool object = c == '{';
        ++pos_;
        SkipSpace();
        *slot = object ? Value::object() : Value::array();
        if (!AtEnd() && Peek() == (object ? '}' : ']')) {
          ++pos_;
        } else {
          open.push_back(slot);
          if (!NextSlot(*slot, slot)) return false;
          complete = false;
        }
      } else if (!ParseScalar(*slot)) {
        return false;
      }
      if (!complete) continue;
      // A value is complete: close the containers that end here, then go on
      // with the next element of the innermost one still open.
      for (;;) {
        if (open.empty()) return true;
        Value& container = *open.back();
        const bool object = container.is_object();
        const std::string_view after = object ? "after object key:value pair" : "after array element";
        SkipSpace();
        if (AtEnd()) return Fail(after);
        if (Peek() == ',') {
          ++pos_;
          SkipSpace();
          if (!NextSlot(container, slot)) return false;
          break;
        }
        if (Peek() != (object ? '}' : ']')) return Fail(after);
        ++pos_;
        open.pop_back();
      }
    }
  }

  // Adds the next element to an array, or reads the next member's name into
  // an object; `slot` is then where its value goes.
  bool NextSlot(Value& container, Value*& slot) {
    if (container.is_array()) {
      container.push_back(Value());
      slot = &container.back();
      return true;
    }
    if (AtEnd() || Peek() != '"') return Fail("looking for beginning of object key string");
    std::string name;
    if (!ParseString(name)) return false;
    SkipSpace();
    if (AtEnd() || Peek() != ':') return Fail("after object key");
    ++pos_;
    SkipSpace();
    // The map's vector keeps duplicates, which the decoding needs to see.
    auto& members =
        static_cast<std::vector<std::pair<const std::string, Value>>&>(container.get_ref<Value::object_t&>());
    members.emplace_back(std::move(name), Value());
    slot = &members.back().second;
    return true;
  }

  bool ParseScalar(Value& out) {
    switch (Peek()) {
      case '"': {
        std::string s;
        if (!ParseString(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't': out = true; return Literal("true");
      case 'f': out = false; return Literal("false");
      case 'n': out = nullptr; return Literal("null");
      default:
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) return ParseNumber(out);
        return Fail("looking for beginning of value");
    }
  }

  bool Literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (AtEnd() || Peek() != word[i])
        return Fail(fmt::format("in literal {} (expecting {})", word, QuoteChar(word[i])), true);
    }
    return true;
  }

  bool Digits() {
    if (AtEnd() || Peek() < '0' || Peek() > '9') return false;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
    return true;
  }

  bool ParseNumber(Value& out) {
    const std::size_t start = pos_;
    bool integral = true;
    if (Peek() == '-') ++pos_;
    if (AtEnd()) return Fail("in numeric literal", true);
    if (Peek() == '0') {
      ++pos_;
    } else if (!Digits()) {
      return Fail("in numeric literal", true);
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      integral = false;
      if (!Digits()) return Fail("after decimal point in numeric literal", true);
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      integral = false;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (!Digits()) return Fail("in exponent of numeric literal", true);
    }
    const std::string_view lit = s_.substr(start, pos_ - start);
    if (integral) {
      std::int64_t i = 0;
      if (std::from_chars(lit.data(), lit.data() + lit.size(), i).ec == std::errc{}) {
        out = i;
        return true;
      }
      std::uint64_t u = 0;
      if (lit[0] != '-' && std::from_chars(lit.data(), lit.data() + lit.size(), u).ec == std::errc{}) {
        out = u;
        return true;
      }
    }
    out = std::strtod(std::string(lit).c_str(), nullptr);  // out of range gives ±HUGE_VAL, as a float does
    return true;
  }

  std::optional<char32_t> Hex4() const {
    if (s_.size() - pos_ < 4) return std::nullopt;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = HexVal(s_[pos_ + i]);
      if (d < 0) return std::nullopt;
      v = (v << 4) | static_cast<char32_t>(d);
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
        if (AtEnd()) return Fail("in string escape code", true);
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
              while (!AtEnd() && HexVal(Peek()) >= 0) ++pos_;
              return Fail("in \\u hexadecimal character escape", true);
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
      char32_t r = 0;
      const int w = DecodeRune(s_, pos_, r);
      if (w == 0) {
        AppendRune(out, kReplacement);
        ++pos_;
      } else {
        out.append(s_.substr(pos_, static_cast<std::size_t>(w)));
        pos_ += static_cast<std::size_t>(w);
      }
    }
  }

  std::string_view s_;
  bool decoder_;
  std::size_t pos_ = 0;
  Error syntax_;
};

bool Blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

// Unicode simple case folding above ASCII, read from the build machine's ICU
// when the build was configured (cmake/UnicodeTables.cmake).
struct FoldPair {
  char32_t from, to;
};
constexpr FoldPair kFoldPairs[] = {
#include "unicode/fold_pairs.inc"
};

char32_t Fold(char32_t r) {
  auto it = std::lower_bound(std::begin(kFoldPairs), std::end(kFoldPairs), r,
                             [](const FoldPair& p, char32_t c) { return p.from < c; });
  return it != std::end(kFoldPairs) && it->from == r ? it->to : r;
}

// The next rune of `s` at `i` folded for comparison; invalid bytes stand for
// themselves (offset past the rune range so they never equal a rune).
char32_t NextFolded(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  }
  char32_t r = 0;
  const int w = DecodeRune(s, i, r);
  if (w == 0) {
    ++i;
    return 0x110000 + c;
  }
  i += static_cast<std::size_t>(w);
  return Fold(r);
}

}  // namespace

Result<Value> ParseFirst(std::string_view text) {
  if (Blank(text)) return Fail(Error::New("EOF"));
  return Reader(text, true).First();
}

Result<Value> ParseOne(std::string_view text) { return Reader(text, false).One(); }

std::string_view TypeWord(const Value& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

std::string NumberText(const Value& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) return FormatFloat64(v.get<double>());
  return std::string(TypeWord(v));
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, k = 0;
  while (i < a.size() && k < b.size())
    if (NextFolded(a, i) != NextFolded(b, k)) return false;
  return i == a.size() && k == b.size();
}

void AppendString(std::string& out, std::string_view s) {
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
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t r = 0;
    const int w = DecodeRune(s, i, r);
    if (w == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(w)));
    }
    i += static_cast<std::size_t>(w);
  }
  out += '"';
}

Error DecodeObject(const Value& v, std::string_view where, const std::vector<Field>& fields, State& st) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    st.MismatchValue(v, where);
    return {};
  }
  for (const auto& [key, val] : v.items()) {
    const Field* hit = nullptr;
    for (const auto& f : fields)
      if (f.name == key) {
        hit = &f;
        break;
      }
    if (!hit)
      for (const auto& f : fields)
        if (EqualFold(f.name, key)) {
          hit = &f;
          break;
        }
    if (!hit) continue;
    if (val.is_null() && !hit->custom) continue;
    if (Error e = hit->read(val, st)) return e;
  }
  return {};
}

}  // namespace support::json

/*
 * Turns a request target into a decoded path and finds the template that covers it. Add makes each
 * template an exact text, a compiled pattern with the capture group number of each variable, or an
 * entry that cannot match. Find walks the entries in the order they were added and stops at the
 * first hit. The index it reports is the one Add returned, so a caller can keep a parallel list.
 */
#include "protocol/http/router.h"

#include <cctype>

#include <re2/re2.h>

#include "support/gotext.h"
#include "support/utf8.h"

namespace protocol::http {
namespace {

support::Error ParseError(std::string_view target, std::string_view what) {
  return support::Error::Format("parse {}: {}", support::Quote(target), what);
}

RE2::Options QuietOptions() {
  RE2::Options o;
  o.set_log_errors(false);  // a bad pattern only disables its route
  return o;
}

}  // namespace

support::Result<std::string> TargetPath(std::string_view target) {
  std::string_view path;
  if (target == "*") return std::string("*");
  if (!target.empty() && target.front() == '/') {
    path = target.substr(0, target.find('?'));
  } else {
    const auto sep = target.find("://");
    const auto scheme = target.substr(0, sep);
    const bool schemeOK = sep != std::string_view::npos && !scheme.empty() &&
                          std::isalpha(static_cast<unsigned char>(scheme.front()));
    if (!schemeOK) return support::Fail(ParseError(target, "invalid URI for request"));
    std::string_view rest = target.substr(sep + 3);
    rest = rest.substr(0, rest.find('?'));
    const auto slash = rest.find('/');
    path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // Decoding is a single pass: "%2F" gives 2 << 4 | 15 = 47, a slash, while "%2520" ends as
    // "%20". A digit missing at the end of the path counts as a bad one.
    const int hi = i + 1 < path.size() ? support::HexVal(path[i + 1]) : -1;
    const int lo = i + 2 < path.size() ? support::HexVal(path[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return support::Fail(ParseError(
          target, "invalid URL escape " + support::Quote(path.substr(i, 3))));
    }
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

Router::Router() = default;
// Defined here because destroying an entry needs the full RE2 type, which the header only
// declares.
Router::~Router() = default;

std::size_t Router::Add(std::string_view tmpl) {
  Entry e;
  const std::size_t index = entries_.size();
  // Every return from Add goes through here, even for an unusable template, so indexes have no
  // gaps. It moves e away, so it may run only once per call.
  auto keep = [&] {
    entries_.push_back(std::move(e));
    return index;
  };
  if (tmpl.empty() || tmpl.front() != '/') return keep();
  if (tmpl.find_first_of("{}") == std::string_view::npos) {
    // What the quoted pattern would match; a pattern must be UTF-8.
    if (support::ValidUTF8(tmpl)) e.literal.emplace(tmpl);
    return keep();
  }

  std::string expr;
  int group = 0;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const auto open = tmpl.find('{', i);
    const auto literalEnd = open == std::string_view::npos ? tmpl.size() : open;
    // A stray "}" outside a variable is a broken template.
    if (tmpl.substr(i, literalEnd - i).find('}') != std::string_view::npos) return keep();
    expr += RE2::QuoteMeta(re2::StringPiece(tmpl.data() + i, literalEnd - i));
    if (open == std::string_view::npos) break;

    // Find the matching "}" (patterns may hold braces of their own).
    std::size_t depth = 0, close = open;
    // The scan starts on the opening brace, so depth is 1 before the first decrement. Counting
    // lets "{id:[0-9]{2}}" end at its last brace.
    for (; close < tmpl.size(); ++close) {
      if (tmpl[close] == '{') ++depth;
      if (tmpl[close] == '}' && --depth == 0) break;
    }
    if (close >= tmpl.size()) return keep();
    const std::string_view inner = tmpl.substr(open + 1, close - open - 1);
    const auto colon = inner.find(':');
    const std::string name(inner.substr(0, colon));
    std::string pattern =
        colon == std::string_view::npos ? std::string() : std::string(inner.substr(colon + 1));
    if (pattern.empty()) pattern = "[^/]+";

    // Compiling the pattern by itself also counts its own groups, which shift the later variables.
    // In "/two/{a}/{b:(x|y)z}/{c}" a is group 1, b is 2, (x|y) is 3 and c is 4.
    RE2 alone(pattern, QuietOptions());
    if (!alone.ok()) return keep();
    e.vars.emplace_back(name, ++group);
    group += alone.NumberOfCapturingGroups();
    // The parentheses capture the value and also keep a "|" in the pattern from splitting the
    // whole expression.
    expr += "(" + pattern + ")";
    i = close + 1;
  }
  auto re = std::make_unique<RE2>(expr, QuietOptions());
  // With a different total the numbers in e.vars could point at the wrong groups, so the entry is
  // kept without a pattern.
  if (!re->ok() || re->NumberOfCapturingGroups() != group) {
    e.vars.clear();
    return keep();
  }
  e.re = std::move(re);
  return keep();
}

std::optional<Router::Match> Router::Find(std::string_view path) const {
  const re2::StringPiece text(path.data(), path.size());
  for (std::size_t idx = 0; idx < entries_.size(); ++idx) {
    const Entry& e = entries_[idx];
    if (e.literal) {
      if (path == *e.literal) return Match{idx, {}};
      continue;
    }
    if (!e.re) continue;
    // One more than the groups, because slot 0 holds the whole match.
    const int n = e.re->NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> sub(static_cast<std::size_t>(n));
    if (!e.re->Match(text, 0, text.size(), RE2::ANCHOR_BOTH, sub.data(), n)) continue;
    Match m{idx, {}};
    for (const auto& [name, g] : e.vars) {
      const auto& s = sub[static_cast<std::size_t>(g)];
      // Copied because the pieces point into path. If a template repeats a name, the later
      // variable wins.
      m.vars[name] = std::string(s.data(), s.size());
    }
    return m;
  }
  return std::nullopt;
}

}  // namespace protocol::http

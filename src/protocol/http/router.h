#pragma once
// Path router: templates with {name} and {name:pattern} variables, matched
// against the whole decoded path, first match in registration order.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace re2 {
class RE2;
}

namespace protocol::http {

// The percent-decoded path of a request target, without the query. Accepts
// origin form ("/a?b"), absolute form ("http://h/a") and "*". Fails on a
// bad escape or a target of no known form.
support::Result<std::string> TargetPath(std::string_view target);

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a template and returns its entry index. {name} matches one or more
  // characters other than "/", {name:pattern} the RE2 pattern. A template
  // that is empty, does not begin with "/" or does not compile is kept but
  // never matches.
  std::size_t Add(std::string_view tmpl);

  struct Match {
    std::size_t index;
    std::map<std::string, std::string> vars;
  };
  // The first entry whose template covers the whole path.
  std::optional<Match> Find(std::string_view path) const;

 private:
  struct Entry {
    std::unique_ptr<re2::RE2> re;  // null: never matches, unless literal
    std::vector<std::pair<std::string, int>> vars;  // name, capture group
    // A template without variables matches exactly its own text: compared
    // as it is, it needs no compiled pattern (which is most of what a
    // short-lived process would spend on its routes).
    std::optional<std::string> literal;
  };
  std::vector<Entry> entries_;
};

}  // namespace protocol::http

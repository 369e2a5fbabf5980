// The router over arbitrary templates (the configuration's request paths)
// and request targets. Input: lines; all but the last are templates, the
// last is the request target.

#include <string>
#include <vector>

#include "fuzz/check.h"
#include "protocol/http/router.h"
#include "support/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Templates compile into regular expressions: long ones only cost time.
  if (size > 4096) return -1;
  std::string_view input = fuzz::Text(data, size);
  std::vector<std::string_view> lines;
  for (std::size_t nl; (nl = input.find('\n')) != std::string_view::npos;) {
    lines.push_back(input.substr(0, nl));
    input.remove_prefix(nl + 1);
  }
  const std::string_view target = input;
  if (lines.size() > 16) return -1;

  protocol::http::Router router;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(router.Add(lines[i]) == i, "entries are numbered in order");
  }
  auto path = protocol::http::TargetPath(target);
  if (!path) return 0;
  if (auto m = router.Find(*path)) {
    FUZZ_CHECK(m->index < lines.size(), "a match names an entry");
    // Literal templates (no variables) match exactly themselves.
    const std::string_view t = lines[m->index];
    if (t.find_first_of("{}") == std::string_view::npos) FUZZ_CHECK(t == *path, "literal template");
  }
  // A template made of the path alone matches it, unless it holds braces
  // (read as variables) or is not UTF-8 (no expression compiles from it).
  if (!path->empty() && path->front() == '/' && path->find_first_of("{}") == std::string::npos &&
      support::ValidUTF8(*path)) {
    protocol::http::Router own;
    own.Add(*path);
    auto m = own.Find(*path);
    FUZZ_CHECK(m && m->index == 0 && m->vars.empty(), "a literal path matches itself");
  }
  return 0;
}

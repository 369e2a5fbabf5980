#pragma once
// Matches a list of lines against expected ones; an expected line ending in
// "*" matches any line that begins with the rest.

#include <string>
#include <vector>

#include <gmock/gmock.h>

namespace testkit {

MATCHER_P(Lines, want, "") {
  const std::vector<std::string>& w = want;
  if (arg.size() != w.size()) return false;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::string& line = w[i];
    if (line.ends_with('*') ? !arg[i].starts_with(line.substr(0, line.size() - 1)) : arg[i] != line) return false;
  }
  return true;
}

}  // namespace testkit

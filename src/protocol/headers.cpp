/*
 * Looks up, replaces and appends header values in one sorted map; the getters return copies, so
 * later changes to the map do not reach a caller's result.
 */
#include "protocol/headers.h"

#include <utility>

namespace protocol {

std::string Headers::GetKeyValue(std::string_view key) const {
  auto it = m_.find(key);
  // SetKeyValues can store an empty list, on which front() would be undefined, so a name that is
  // present may still give an empty string.
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> Headers::GetKeyValues(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end()) return {};
  return it->second;
}

void Headers::SetKeyValue(std::string_view key, std::string value) {
  std::vector<std::string> v;
  v.push_back(std::move(value));
  SetKeyValues(key, std::move(v));
}

void Headers::SetKeyValues(std::string_view key, std::vector<std::string> values) {
  auto it = m_.find(key);
  if (it == m_.end()) {
    m_.emplace(HeaderKey(key), std::move(values));
  } else {
    it->second = std::move(values);
  }
}

void Headers::AddKeyValue(std::string_view key, std::string value) {
  auto it = m_.find(key);
  if (it == m_.end()) it = m_.emplace(HeaderKey(key), std::vector<std::string>{}).first;
  it->second.push_back(std::move(value));
}

void Headers::Delete(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

}  // namespace protocol

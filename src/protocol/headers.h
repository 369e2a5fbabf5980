#pragma once
// Header names and the header map shared by requests and responses.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

using HeaderKey = std::string;

inline constexpr std::string_view HeaderRequestID = "X-Request-Id";
inline constexpr std::string_view HeaderContentType = "Content-Type";
inline constexpr std::string_view HeaderErrorCode = "Kestrom-Plugin-Error-Code";
inline constexpr std::string_view HeaderBrokerPath = "Kestrom-Plugin-Broker-Path";
inline constexpr std::string_view HeaderPersistData = "Kestrom-Plugin-Persist-Data";
inline constexpr std::string_view HeaderUserAgent = "User-Agent";

// Name → values. Lookups compare names byte for byte: names read from the
// wire are already canonical, names set in code are written canonically.
// Iteration is in ascending byte order of the names, which is the order the
// wire form wants.
class Headers {
 public:
  using Map = std::map<HeaderKey, std::vector<std::string>, std::less<>>;

  // First value under key, or "" when there is none.
  std::string GetKeyValue(std::string_view key) const;
  // All values under key (empty when absent).
  std::vector<std::string> GetKeyValues(std::string_view key) const;
  // Replaces the entry with a one-element list.
  void SetKeyValue(std::string_view key, std::string value);
  // Replaces the entry with the list.
  void SetKeyValues(std::string_view key, std::vector<std::string> values);
  // Appends one value (several header lines with one name).
  void AddKeyValue(std::string_view key, std::string value);
  void Delete(std::string_view key);
  bool Has(std::string_view key) const { return m_.find(key) != m_.end(); }

  bool empty() const { return m_.empty(); }
  std::size_t size() const { return m_.size(); }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  Map m_;
};

}  // namespace protocol

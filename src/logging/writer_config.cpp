#include "logging/writer_config.h"

#include <algorithm>
#include <utility>

namespace logging {

namespace {

struct LevelWords {
  Level level;
  std::string_view word;  // as the configuration names it, in any letter case
  std::string_view name;  // as lines carry it
};

// In the order a configured word is compared with them.
constexpr LevelWords kLevels[] = {
    {Level::Off, "OFF", "OFF   "},     {Level::Fatal, "FATAL", "FATAL "}, {Level::Error, "ERROR", "ERROR "},
    {Level::Warn, "WARN", "WARN  "},   {Level::Info, "INFO", "INFO  "},   {Level::Debug, "DEBUG", "DEBUG "},
    {Level::Trace, "TRACE", "TRACE "},
};

constexpr std::pair<Destination, std::string_view> kDestinations[] = {
    {Destination::File, "FILE"},
    {Destination::Stdout, "STDOUT"},
    {Destination::Stderr, "STDERR"},
    {Destination::Discard, "DISCARD"},
};

// Whether the value is the JSON string `word` in any letter case. Only a
// string names a level or a destination: any other value, however deeply
// nested, names none and is never written out to be compared.
bool Names(const support::json::Value& raw, std::string_view word) {
  if (!raw.is_string()) return false;
  const auto& s = raw.get_ref<const std::string&>();
  return std::ranges::equal(s, word, [](char a, char b) { return (a >= 'a' && a <= 'z' ? a - 'a' + 'A' : a) == b; });
}

}  // namespace

std::string_view LevelName(Level level) {
  for (const auto& l : kLevels)
    if (l.level == level) return l.name;
  return {};
}

Level ReadLogLevel(const support::json::Value& raw) {
  for (const auto& l : kLevels)
    if (Names(raw, l.word)) return l.level;
  return Level::Info;
}

Destination ReadDestination(const support::json::Value& raw) {
  for (const auto& [destination, word] : kDestinations)
    if (Names(raw, word)) return destination;
  return Destination::File;
}

std::vector<support::json::Field> ConfigFields(WriterConfig& c, const std::string& where) {
  namespace j = support::json;
  return {
      j::Str("name", c.Name, where),
      j::Str("filename", c.FileName, where),
      j::Integer("maxsize", c.MaxSize, where),
      j::Integer("maxage", c.MaxAge, where),
      j::Integer("maxbackups", c.MaxBackups, where),
      j::Str("servicename", c.ServiceName, where),
      j::Str("filler", c.Filler, where),
      {"logLevel", [&c](const j::Value& v, j::State&) { c.LogLevel = ReadLogLevel(v); return support::Error{}; }, true},
      {"destination", [&c](const j::Value& v, j::State&) { c.Destination = ReadDestination(v); return support::Error{}; }, true},
      j::Integer("CallDepth", c.CallDepth, where),
  };
}

}  // namespace logging

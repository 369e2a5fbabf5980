#include "logging/writer_config.h"

#include <cctype>

namespace logging {

const LogLevel OFF{0, "OFF   ", "\"OFF\""};
const LogLevel FATAL{10, "FATAL ", "\"FATAL\""};
const LogLevel ERROR{20, "ERROR ", "\"ERROR\""};
const LogLevel WARN{30, "WARN  ", "\"WARN\""};
const LogLevel INFO{40, "INFO  ", "\"INFO\""};
const LogLevel DEBUG{50, "DEBUG ", "\"DEBUG\""};
const LogLevel TRACE{60, "TRACE ", "\"TRACE\""};

const Destination FILE{1, "\"FILE\""};
const Destination STDOUT{2, "\"STDOUT\""};
const Destination STDERR{3, "\"STDERR\""};
const Destination DISCARD{4, "\"DISCARD\""};

namespace {

// The raw JSON text of the value, trimmed and upper-cased.
std::string Word(const support::json::Value& raw) {
  std::string s = raw.dump();
  const auto b = s.find_first_not_of(" \t\r\n");
  const auto e = s.find_last_not_of(" \t\r\n");
  s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

LogLevel ReadLogLevel(const support::json::Value& raw) {
  const std::string w = Word(raw);
  for (const LogLevel* l : {&OFF, &FATAL, &ERROR, &WARN, &INFO, &DEBUG, &TRACE})
    if (l->value == w) return *l;
  return INFO;
}

Destination ReadDestination(const support::json::Value& raw) {
  const std::string w = Word(raw);
  for (const Destination* d : {&FILE, &STDOUT, &STDERR, &DISCARD})
    if (d->value == w) return *d;
  return FILE;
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

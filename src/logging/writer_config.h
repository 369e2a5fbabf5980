#pragma once
// Settings of one diagnostic logger and the level / destination words.

#include <string>
#include <string_view>

#include "support/json.h"

namespace logging {

struct LogLevel {
  int order = 0;
  std::string name;   // six characters, used in lines
  std::string value;  // the JSON string form, quotes included
  friend bool operator==(const LogLevel&, const LogLevel&) = default;
};

extern const LogLevel OFF, FATAL, ERROR, WARN, INFO, DEBUG, TRACE;

struct Destination {
  int order = 0;
  std::string value;
  friend bool operator==(const Destination&, const Destination&) = default;
};

extern const Destination FILE, STDOUT, STDERR, DISCARD;

// Reading never fails: unknown words give INFO / FILE.
LogLevel ReadLogLevel(const support::json::Value& raw);
Destination ReadDestination(const support::json::Value& raw);

struct WriterConfig {
  std::string Name;         // "name"
  std::string FileName;     // "filename"
  long long MaxSize = 0;    // "maxsize", megabytes
  long long MaxAge = 0;     // "maxage", days
  long long MaxBackups = 0; // "maxbackups"
  std::string ServiceName;  // "servicename"
  std::string Filler;       // "filler"
  logging::LogLevel LogLevel;        // "logLevel"
  logging::Destination Destination;  // "destination"
  long long CallDepth = 0;  // "CallDepth"
};

// Field readers for a Config held inside another record.
std::vector<support::json::Field> ConfigFields(WriterConfig& c, const std::string& where);

}  // namespace logging

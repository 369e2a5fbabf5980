#pragma once
// Settings of one diagnostic logger and the level / destination words.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"
#include "support/json.h"

namespace logging {

// The level's six-character name, as lines carry it ("INFO  ").
std::string_view LevelName(Level level);

// Where a logger's lines go.
enum class Destination { File, Stdout, Stderr, Discard };

// Reading never fails: a value that names no level gives Level::Info, one
// that names no destination Destination::File.
Level ReadLogLevel(const support::json::Value& raw);
Destination ReadDestination(const support::json::Value& raw);

struct WriterConfig {
  std::string Name;         // "name"
  std::string FileName;     // "filename"
  long long MaxSize = 0;    // "maxsize", megabytes
  long long MaxAge = 0;     // "maxage", days
  long long MaxBackups = 0; // "maxbackups"
  std::string ServiceName;  // "servicename"
  std::string Filler;       // "filler"
  std::optional<Level> LogLevel;                              // "logLevel"; none counts as INFO
  logging::Destination Destination = logging::Destination::File;  // "destination"
  long long CallDepth = 0;  // "CallDepth"
};

// Field readers for a Config held inside another record.
std::vector<support::json::Field> ConfigFields(WriterConfig& c, const std::string& where);

}  // namespace logging

#pragma once
// Version metadata carried by the program.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace app {

// An instant with its zone offset (seconds east of UTC), enough to print
// RFC 3339 texts the way the peers expect.
struct Time {
  std::int64_t sec = 0;   // Unix seconds
  long nsec = 0;          // 0..999999999
  int offset = 0;         // zone offset in seconds
  bool zero = false;      // the zero time, 0001-01-01T00:00:00Z
  static Time Now();      // local zone
  static Time Zero() { return Time{0, 0, 0, true}; }
};

// RFC 3339 with the fraction when present (trailing zeros dropped), "Z" for
// a zero offset.
std::string FormatRFC3339Nano(const Time& t);

// Parses "Wed, 10 Nov 2021 10:05:11 +0000" (RFC 1123 with a numeric zone).
support::Result<Time> ParseRFC1123Z(std::string_view s);

struct SymanticVersion {
  long long Major = 0, Minor = 0, Patch = 0, Build = 0;
  std::string String() const;
};

struct FixedFileInfo {
  SymanticVersion FileVersion;
  SymanticVersion ProductVersion;
  std::string FileType;
};

struct StringFileInfo {
  std::string Description;     // "FileDescription"
  std::string Copyright;       // "LegalCopyright"
  std::string Filename;        // "OriginalFilename"
  std::string ProductVersion;  // "ProductVersion"
  std::string ProductName;     // "ProductName"
};

struct Metadata {
  app::FixedFileInfo FixedFileInfo;
  app::StringFileInfo StringFileInfo;
  Time RunningSince;
  Time CompiledOn;
  std::string BuildSHA;
};

struct Version {
  std::string Name;
  std::string FileVersion;
  std::string ProductVersion;
  Time LastModifiedOn;
  std::string BuildSHA;
  Time CompiledOn;
  Time RunningSince;
};

// Built once per process; later calls return the same record.
support::Result<Metadata> GetMetadata();
support::Result<Version> CreateVersion();
// The version as compact JSON, without a line end.
std::string VersionJSON(const Version& v);

}  // namespace app

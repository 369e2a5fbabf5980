#pragma once
// The plugin configuration: one JSON file, loaded once per process.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "logging/writer_config.h"
#include "support/error.h"

namespace config {

struct PluginPath {
  std::string SQL;                     // "sql"
  std::string TestNewConnection;       // "test_new_connection"
  std::string TestExistingConnection;  // "test_existing_connection"
  std::string AddService;              // "add_service"
  std::string ReadServices;            // "read_services"
  std::string UpdateService;           // "update_service"
  std::string RemoveService;           // "remove_service"
  std::string ReadLog;                 // "read_log"
};

struct AgentPath {
  std::string Data;  // "data"; documented default "/tarnwell/data", not applied
};

struct LogSettings {
  std::string LogLevel;                  // "logLevel"
  std::int64_t MaxLogFileSizeInMB = 0;   // "maxLogFileSizeInMB"
  std::int64_t OldLogFileToKeep = 0;     // "oldLogFileToKeep"
};

struct GRPCSettings {
  std::string ServerURL;                  // "serverURL"
  std::int64_t MaxChunkSizeKB = 0;        // "maxChunkSizeKB", must be > 0
  std::chrono::nanoseconds KeepAlive{0};  // "keepAlive", a duration text; stored only
};

struct Duration {
  std::chrono::nanoseconds Duration{0};  // {"duration": "30ms"}
};

struct ServiceConfigFile {
  std::string Path;  // {"path": ...}, stored absolute
};

struct TLS {
  bool SkipVerify = false;  // "skipVerify"
  std::string Srv;          // "srv"
};

struct DBLog {
  std::string LogsDirPath;            // "logsDirPath"
  std::int64_t KeepLogFiles = 0;      // "keepLogFiles"
  std::int64_t MaxFileSizeKB = 0;     // "maxFileSizeKB"
  std::int64_t DefaultRecordsCount = 0;  // "defaultRecordsCount"
};

// How database connections use TLS; missing: TLS first, then plain.
struct DBTLS {
  bool Verify = false;  // "verify": one attempt, TLS with the certificate verified
  std::string CAFile;   // "caFile": the CA certificates it must lead to (else the machine's store)
};

struct NamedPipes {
  std::string BrokerPath;       // "brokerPath"
  std::string UserAgent;        // "userAgent"
  std::int64_t TTLSeconds = 0;  // "ttlSeconds"
};

struct Configuration {
  config::PluginPath PluginPath;                // "pluginPath"
  config::AgentPath AgentPath;                  // "agentPath"
  config::LogSettings LogSettings;              // "logSettings"
  config::GRPCSettings GRPCSettings;            // "gRPCSettings"
  config::Duration RequestTimeout;              // "requestTimeout"
  config::ServiceConfigFile ServiceConfigFile;  // "serviceConfigFile"
  config::TLS TLS;                              // "tls"
  config::DBLog DBLog;                          // "dbLog"
  config::NamedPipes NamedPipes;                // "namedPipes"
  config::DBTLS DBTLS;                          // "dbTLS"
  config::Duration ActionTimeout;               // "actionTimeout": the bound on an action, as written; 0: none
  std::int64_t MaxResultSizeMB = 0;             // "maxResultSizeMB": the most a result may hold; 0: no cap
  logging::WriterConfig Log;                  // "Log" (only its level is used)
  std::int64_t LogThreads = 0;                  // "LogThreads"
};

// Decodes a configuration document (the first JSON value of `text`).
support::Result<Configuration> Parse(std::string_view text);

// Far above any real configuration (about a kilobyte).
inline constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

// Reads the file (its path cleaned lexically) and decodes it. Start-up
// loads the configuration once and keeps it for the life of the process.
// A file over kMaxFileBytes is refused.
support::Result<Configuration> Load(std::string_view path);

}  // namespace config

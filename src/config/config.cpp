#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "support/files.h"
#include "support/gotext.h"
#include "support/path.h"

namespace config {
namespace {

namespace j = support::json;
using support::Error;

// Members whose type has a reader of its own; it runs even for null, like a
// custom unmarshaler does.
j::Field Custom(std::string name, std::function<Error(const j::Value&, j::State&)> read) {
  // The true is what makes the reader run for null; the plain entries in Fields leave it out.
  return {std::move(name), std::move(read), true};
}

// An object without "duration" leaves the text empty, which ParseDuration refuses, so
// {"requestTimeout": {}} fails although a document without requestTimeout is accepted and keeps
// zero.
Error ReadDuration(const j::Value& v, j::State&, Duration& out) {
  j::State st;  // a reader of its own reports its own first error
  std::string text;
  if (Error e = j::DecodeObject(v, "Duration", {j::Str("duration", text, "Duration")}, st)) return e;
  // Checked before the text is parsed: after a type mismatch the text may still be empty, and the
  // complaint about an empty duration would hide the real cause.
  if (st.saved) return st.saved;
  auto d = support::ParseDuration(text);
  if (!d) return d.error();
  out.Duration = *d;
  return {};
}

// Decodes into out directly, so out may be partly filled when this fails; Parse then drops the
// whole record.
Error ReadGRPCSettings(const j::Value& v, j::State&, GRPCSettings& out) {
  j::State st;
  std::string keepAlive;
  if (Error e = j::DecodeObject(v, "GRPCSettings",
                                {j::Str("serverURL", out.ServerURL, "GRPCSettings"),
                                 j::Integer("maxChunkSizeKB", out.MaxChunkSizeKB, "GRPCSettings"),
                                 j::Str("keepAlive", keepAlive, "GRPCSettings")},
                                st))
    return e;
  if (st.saved) return st.saved;
  // A bad duration is held back until the size checks are done, so the size error wins when both
  // are wrong: size 0 with keepAlive "bad" reports the size.
  auto d = support::ParseDuration(keepAlive);
  out.KeepAlive = d ? *d : std::chrono::nanoseconds{0};
  // Also catches an object that leaves maxChunkSizeKB out, as the field starts at zero.
  if (out.MaxChunkSizeKB <= 0) return Error::New("invalid config file: MaxChunkSizeKB property should be > 0");
  // The chunk bound is kept in bytes; a size that does not fit is refused
  // rather than wrapped.
  if (out.MaxChunkSizeKB > std::numeric_limits<std::int64_t>::max() / 1024)
    return Error::New("invalid config file: MaxChunkSizeKB property is too large");
  // Reached only with a valid size. A missing keepAlive fails here too, because an empty text is
  // not a duration.
  return d ? Error{} : d.error();
}

Error ReadServiceConfigFile(const j::Value& v, j::State&, ServiceConfigFile& out) {
  j::State st;
  std::string path;
  if (Error e = j::DecodeObject(v, "ServiceConfigFile", {j::Str("path", path, "ServiceConfigFile")}, st)) return e;
  if (st.saved) return st.saved;
  // A relative path is resolved against the working directory at load time, so a later change of
  // directory does not move it. An empty or missing path becomes the working directory itself, not
  // an empty string.
  auto abs = support::AbsPath(path);
  if (!abs) return abs.error();
  out.Path = *abs;
  return {};
}

std::vector<j::Field> Fields(Configuration& c) {
  const std::string w = "Configuration";
  auto& p = c.PluginPath;
  const std::string pw = "PluginPath";
  return {
      {"pluginPath",
       [&p, pw](const j::Value& v, j::State& st) {
         return j::DecodeObject(v, pw,
                                {j::Str("sql", p.SQL, pw), j::Str("test_new_connection", p.TestNewConnection, pw),
                                 j::Str("test_existing_connection", p.TestExistingConnection, pw),
                                 j::Str("add_service", p.AddService, pw), j::Str("read_services", p.ReadServices, pw),
                                 j::Str("update_service", p.UpdateService, pw),
                                 j::Str("remove_service", p.RemoveService, pw), j::Str("read_log", p.ReadLog, pw)},
                                st);
       }},
      {"agentPath",
       [&c](const j::Value& v, j::State& st) {
         return j::DecodeObject(v, "AgentPath", {j::Str("data", c.AgentPath.Data, "AgentPath")}, st);
       }},
      {"logSettings",
       [&c](const j::Value& v, j::State& st) {
         auto& s = c.LogSettings;
         return j::DecodeObject(v, "LogSettings",
                                {j::Str("logLevel", s.LogLevel, "LogSettings"),
                                 j::Integer("maxLogFileSizeInMB", s.MaxLogFileSizeInMB, "LogSettings", "int64"),
                                 j::Integer("oldLogFileToKeep", s.OldLogFileToKeep, "LogSettings")},
                                st);
       }},
      Custom("gRPCSettings", [&c](const j::Value& v, j::State& st) { return ReadGRPCSettings(v, st, c.GRPCSettings); }),
      Custom("requestTimeout", [&c](const j::Value& v, j::State& st) { return ReadDuration(v, st, c.RequestTimeout); }),
      Custom("actionTimeout", [&c](const j::Value& v, j::State& st) { return ReadDuration(v, st, c.ActionTimeout); }),
      j::Integer("maxResultSizeMB", c.MaxResultSizeMB, w),
      Custom("serviceConfigFile",
             [&c](const j::Value& v, j::State& st) { return ReadServiceConfigFile(v, st, c.ServiceConfigFile); }),
      {"tls",
       [&c](const j::Value& v, j::State& st) {
         return j::DecodeObject(v, "TLS",
                                {j::Bool("skipVerify", c.TLS.SkipVerify, "TLS"), j::Str("srv", c.TLS.Srv, "TLS")}, st);
       }},
      {"dbLog",
       [&c](const j::Value& v, j::State& st) {
         auto& d = c.DBLog;
         return j::DecodeObject(v, "DBLog",
                                {j::Str("logsDirPath", d.LogsDirPath, "DBLog"),
                                 j::Integer("keepLogFiles", d.KeepLogFiles, "DBLog"),
                                 j::Integer("maxFileSizeKB", d.MaxFileSizeKB, "DBLog", "int64"),
                                 j::Integer("defaultRecordsCount", d.DefaultRecordsCount, "DBLog")},
                                st);
       }},
      {"namedPipes",
       [&c](const j::Value& v, j::State& st) {
         auto& n = c.NamedPipes;
         return j::DecodeObject(v, "NamedPipes",
                                {j::Str("brokerPath", n.BrokerPath, "NamedPipes"),
                                 j::Str("userAgent", n.UserAgent, "NamedPipes"),
                                 j::Integer("ttlSeconds", n.TTLSeconds, "NamedPipes")},
                                st);
       }},
      {"dbTLS",
       [&c](const j::Value& v, j::State& st) {
         return j::DecodeObject(
             v, "DBTLS", {j::Bool("verify", c.DBTLS.Verify, "DBTLS"), j::Str("caFile", c.DBTLS.CAFile, "DBTLS")}, st);
       }},
      {"Log",
       [&c](const j::Value& v, j::State& st) {
         return j::DecodeObject(v, "Config", logging::ConfigFields(c.Log, "Config"), st);
       }},
      j::Integer("LogThreads", c.LogThreads, w),
  };
}

}  // namespace

// Text after the first value is ignored, and empty or blank text fails with "EOF".
support::Result<Configuration> Parse(std::string_view text) {
  auto doc = j::ParseFirst(text);
  if (!doc) return support::Fail(doc.error());
  Configuration c;
  j::State st;
  // The table is a temporary that ends with this call, so none of its references to c outlive the
  // decoding.
  if (Error e = j::DecodeObject(*doc, "Configuration", Fields(c), st)) return support::Fail(e);
  // A decode that ran to the end can still have saved an error; without this check a partly filled
  // record would be returned as a success.
  if (st.saved) return support::Fail(st.saved);
  return c;
}

support::Result<Configuration> Load(std::string_view path) {
  // Cleaning works on the text alone, so "a/link/../b" opens "a/b" even where link is a symbolic
  // link to another directory.
  auto text = support::ReadFile(support::CleanPath(path), kMaxFileBytes);
  if (!text) return support::Fail(text.error());
  return Parse(*text);
}

}  // namespace config

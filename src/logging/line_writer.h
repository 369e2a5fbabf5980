#pragma once
// The log writer core: one fixed line layout, a level threshold and a
// replaceable destination. Loggers live in a process-wide registry by name.

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "logging/writer_config.h"
#include "support/error.h"

namespace logging {

// Where lines go. Close releases the destination; writers around the process
// streams ignore it.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  virtual void Close() {}
};

// Standard output / standard error (close does nothing) and a sink.
std::unique_ptr<Sink> FdSink(int fd);
std::unique_ptr<Sink> DiscardSink();
// Size-rotating file: rotates past maxSizeMB, keeps maxBackups rotated files
// for at most maxAgeDays, rotated names stamped in UTC.
std::unique_ptr<Sink> RotatingFileSink(std::string path, long long maxSizeMB, long long maxBackups,
                                           long long maxAgeDays);

class LineWriter {
 public:
  using Loc = std::source_location;

  explicit LineWriter(WriterConfig cfg, std::string host);
  ~LineWriter();

  // `loc` is the reported caller. Messages are final texts.
  void Debug(std::string_view tx, std::string_view msg, Loc loc = Loc::current());
  void Error(std::string_view tx, std::string_view code, std::string_view msg, Loc loc = Loc::current());
  void Fatal(std::string_view tx, std::string_view code, std::string_view msg, Loc loc = Loc::current());
  void Info(std::string_view tx, std::string_view msg, Loc loc = Loc::current());
  void Trace(std::string_view tx, std::string_view msg, Loc loc = Loc::current());
  void Warn(std::string_view tx, std::string_view msg, Loc loc = Loc::current());

  // The configured level, or INFO when none was set.
  Level EffectiveLevel() const { return cfg_.LogLevel.value_or(Level::Info); }
  bool Enabled(Level l) const { return EffectiveLevel() >= l; }
  // Replaces the destination (the old one is closed first); closing the
  // given writer later does nothing.
  void SetSink(std::unique_ptr<Sink> w);
  const WriterConfig& config() const { return cfg_; }

  // Selects the destination from the configuration.
  void SelectOutput();

 private:
  void Write(Level level, std::string_view tx, std::string_view msg, const Loc& loc);

  WriterConfig cfg_;
  std::string host_;
  std::mutex mu_;  // guards writer replacement only
  std::shared_ptr<Sink> writer_;
};

// The path of the file destination when none is configured: beside the program,
// named after it (and after the logger's name when that differs).
std::string FileName(const WriterConfig& cfg);

// Creates and registers a logger. A name already registered is an error; the
// logger registered under it stays available through Lookup.
support::Result<std::shared_ptr<LineWriter>> Create(WriterConfig cfg);

// The registered logger of that name, if any.
std::shared_ptr<LineWriter> Lookup(std::string_view name);

// The line written for one call, without any I/O (exposed for tests).
std::string FormatLine(std::string_view host, std::string_view service, std::string_view tx, std::string_view file,
                       unsigned line, Level level, std::string_view msg);

}  // namespace logging

#pragma once
// The plugin's logger: the Logger interface over the log writer core, always
// writing to standard error at the level the configuration's "Log" member sets.

#include <memory>

#include "logging/logger.h"
#include "logging/line_writer.h"
#include "support/error.h"

namespace logging {

class PluginLogger final : public Logger {
 public:
  explicit PluginLogger(std::shared_ptr<LineWriter> l) : l_(std::move(l)) {}
  bool Enabled(Level level) const override;
  void Emit(Op op, std::string_view transaction, std::string_view message) override;
  LineWriter& core() { return *l_; }

 private:
  std::shared_ptr<LineWriter> l_;
};

// Builds the process logger from the configuration's "Log" member (only its
// "logLevel" counts; the destination is always standard error).
support::Result<std::unique_ptr<PluginLogger>> Load(const WriterConfig& cfg);

}  // namespace logging

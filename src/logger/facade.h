#pragma once
// The plugin's logger: the Logger interface over the log writer core, always
// writing to standard error at the level the configuration's "Log" member sets.

#include <memory>

#include "config/config.h"
#include "logger/logger.h"
#include "runtime/logger/logger.h"
#include "support/error.h"

namespace logger {

class Facade final : public Logger {
 public:
  explicit Facade(std::shared_ptr<runtime::logger::Log> l) : l_(std::move(l)) {}
  bool Enabled(Level level) const override;
  void Emit(Op op, std::string_view transaction, std::string_view message) override;
  runtime::logger::Log& core() { return *l_; }

 private:
  std::shared_ptr<runtime::logger::Log> l_;
};

// Builds the process logger from the configuration (only "Log"."logLevel"
// counts; the destination is always standard error).
support::Result<std::unique_ptr<Facade>> Load(const config::Configuration& cfg);

}  // namespace logger

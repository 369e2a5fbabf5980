/*
 * Passes the Logger interface's operations on to the line writer, filling in an empty transaction
 * or error code where the operation has none. Logger checks Enabled before it calls Emit, so Emit
 * itself tests no level.
 */
#include "logging/plugin_logger.h"

namespace logging {

bool PluginLogger::Enabled(Level level) const { return l_->Enabled(level); }

// Each operation forwards from its own line, which the written line names as
// its location.
void PluginLogger::Emit(Op op, std::string_view tx, std::string_view msg) {
  switch (op) {
    case Op::Debugf: l_->Debug("", msg); break;
    case Op::Debugt: l_->Debug(tx, msg); break;
    case Op::Error: l_->Error("", "", msg); break;
    case Op::Errorf: l_->Error("", "", msg); break;
    case Op::Errort: l_->Error(tx, "", msg); break;
    case Op::Info: l_->Info("", msg); break;
    case Op::Infof: l_->Info("", msg); break;
    case Op::Infot: l_->Info(tx, msg); break;
    case Op::Warn: l_->Warn("", msg); break;
    case Op::Warnf: l_->Warn("", msg); break;
  }
}

support::Result<std::unique_ptr<PluginLogger>> Load(const WriterConfig& cfg) {
  // Only the level is copied. The name keeps its default, so each Load asks Create for the same
  // name, and Create refuses one already registered.
  logging::WriterConfig c;
  c.LogLevel = cfg.LogLevel;
  c.Destination = Destination::Stderr;
  auto log = logging::Create(c);
  if (!log) return support::Fail(log.error());
  return std::make_unique<PluginLogger>(std::move(*log));
}

}  // namespace logging

#pragma once
// The plugin's diagnostic logging interface. Every package logs through a
// Logger reference handed to it (in the process: App.Logger, which writes to
// standard error in the fixed line layout).
//
// Formats use fmt's "{}" placeholders. Go's %q is support::Quote, %v of a
// duration is support::DurationString, an Error formats as its message.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>
#include <fmt/format.h>

namespace logging {

// Diagnostic levels in ascending order of detail: a line is written when
// the configured level is at or above the line's (Off writes none).
enum class Level { Off = 0, Fatal = 10, Error = 20, Warn = 30, Info = 40, Debug = 50, Trace = 60 };

// The ten operations; the line's location names the operation.
enum class Op { Debugf, Debugt, Error, Errorf, Errort, Info, Infof, Infot, Warn, Warnf };

constexpr Level LevelOf(Op op) {
  switch (op) {
    case Op::Debugf:
    case Op::Debugt: return Level::Debug;
    case Op::Error:
    case Op::Errorf:
    case Op::Errort: return Level::Error;
    case Op::Info:
    case Op::Infof:
    case Op::Infot: return Level::Info;
    case Op::Warn:
    case Op::Warnf: return Level::Warn;
  }
  return Level::Info;
}

class Logger {
 public:
  virtual ~Logger() = default;

  // Whether a line of this level would be written (saves formatting).
  virtual bool Enabled(Level level) const = 0;
  // Writes one line. `message` is final: no further formatting happens.
  virtual void Emit(Op op, std::string_view transaction, std::string_view message) = 0;

  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    Log(Op::Debugf, {}, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Debugt(std::string_view tx, fmt::format_string<A...> f, A&&... a) {
    Log(Op::Debugt, tx, f, std::forward<A>(a)...);
  }
  void Error(std::string_view message) { Plain(Op::Error, message); }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    Log(Op::Errorf, {}, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Errort(std::string_view tx, fmt::format_string<A...> f, A&&... a) {
    Log(Op::Errort, tx, f, std::forward<A>(a)...);
  }
  void Info(std::string_view message) { Plain(Op::Info, message); }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    Log(Op::Infof, {}, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Infot(std::string_view tx, fmt::format_string<A...> f, A&&... a) {
    Log(Op::Infot, tx, f, std::forward<A>(a)...);
  }
  void Warn(std::string_view message) { Plain(Op::Warn, message); }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) {
    Log(Op::Warnf, {}, f, std::forward<A>(a)...);
  }

 private:
  template <class... A>
  void Log(Op op, std::string_view tx, fmt::format_string<A...> f, A&&... a) {
    if (!Enabled(LevelOf(op))) return;
    Emit(op, tx, fmt::format(f, std::forward<A>(a)...));
  }
  void Plain(Op op, std::string_view message) {
    if (!Enabled(LevelOf(op))) return;
    Emit(op, {}, message);
  }
};

// A logger that writes nothing; for collaborators built without one.
class Discard final : public Logger {
 public:
  bool Enabled(Level) const override { return false; }
  void Emit(Op, std::string_view, std::string_view) override {}
};

Logger& DiscardLogger();

}  // namespace logging

#pragma once
// Test double: records every line that would be written, at any level.

#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace testkit {

class Recorder final : public logging::Logger {
 public:
  struct Line {
    logging::Op op;
    logging::Level level;
    std::string transaction;
    std::string message;
  };

  bool Enabled(logging::Level) const override { return true; }
  void Emit(logging::Op op, std::string_view tx, std::string_view message) override {
    std::lock_guard lk(m_);
    lines_.push_back({op, logging::LevelOf(op), std::string(tx), std::string(message)});
  }
  std::vector<Line> Lines() const {
    std::lock_guard lk(m_);
    return lines_;
  }
  // All messages joined by line feeds, handy for "contains" checks.
  std::string Text() const {
    std::lock_guard lk(m_);
    std::string s;
    for (const auto& l : lines_) s += l.message + "\n";
    return s;
  }

 private:
  mutable std::mutex m_;
  std::vector<Line> lines_;
};

}  // namespace testkit

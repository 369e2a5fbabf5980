#pragma once
// Errors are values: a null Error means success, otherwise it carries a text.
// Equality is identity, so a shared sentinel is recognised exactly, never by
// comparing texts.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>
#include <fmt/format.h>

namespace support {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  static Error New(std::string message) { return Error(std::move(message), false); }
  // An error that also reports itself as a time-out (the pipe code needs it).
  static Error Timeout(std::string message) { return Error(std::move(message), true); }

  template <class... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }

  // True when this is an error (Go's err != nil).
  explicit operator bool() const noexcept { return rec_ != nullptr; }
  bool ok() const noexcept { return rec_ == nullptr; }

  // The text; empty for success.
  const std::string& message() const noexcept {
    static const std::string empty;
    return rec_ ? rec_->message : empty;
  }
  bool timeout() const noexcept { return rec_ && rec_->timeout; }

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rec_ == b.rec_; }

 private:
  struct Rec {
    std::string message;
    bool timeout;
  };
  Error(std::string message, bool timeout)
      : rec_(std::make_shared<const Rec>(Rec{std::move(message), timeout})) {}
  std::shared_ptr<const Rec> rec_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace support

// "{}" of an Error prints its message, like Go's %v / %s of an error.
template <>
struct fmt::formatter<support::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const support::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

#pragma once
// Errors are values: a null Error means success, otherwise it carries a text
// and, when it was made from another error, that error as its cause.
//
// A kind of failure callers tell apart is a sentinel: one const Error object,
// declared in the header of the module that defines and returns it. It is
// recognised with Is, which follows the causes, so it is still recognised
// after a caller wrapped it with words of its own (Wrap), never by comparing
// texts. Equality is identity.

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

  // An error that reads `message` (the cause's words are not added) and has
  // `cause` as its cause: it Is every error its cause is. A null cause makes
  // a plain error.
  static Error Wrap(Error cause, std::string message) {
    return Error(std::move(message), false, std::move(cause.rec_));
  }
  template <class... Args>
  static Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
    return Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
  }

  // True when this is an error (Go's err != nil).
  explicit operator bool() const noexcept { return rec_ != nullptr; }
  bool ok() const noexcept { return rec_ == nullptr; }

  // The text; empty for success.
  const std::string& message() const noexcept {
    static const std::string empty;
    return rec_ ? rec_->message : empty;
  }
  // Whether this error, or one of its causes, is a time-out.
  bool timeout() const noexcept {
    for (const Rec* r = rec_.get(); r; r = r->cause.get()) {
      if (r->timeout) return true;
    }
    return false;
  }

  // The error this one was made from (Wrap), or null.
  Error cause() const noexcept { return rec_ ? Error(rec_->cause) : Error(); }

  // Whether this error is `sentinel` or was made from it, however deep.
  // Never true for a null sentinel.
  bool Is(const Error& sentinel) const noexcept {
    if (!sentinel.rec_) return false;
    for (const Rec* r = rec_.get(); r; r = r->cause.get()) {
      if (r == sentinel.rec_.get()) return true;
    }
    return false;
  }

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rec_ == b.rec_; }

 private:
  struct Rec {
    std::string message;
    bool timeout;
    std::shared_ptr<const Rec> cause;  // null unless made by Wrap
  };
  Error(std::string message, bool timeout)
      : rec_(std::make_shared<const Rec>(Rec{std::move(message), timeout, nullptr})) {}
  Error(std::string message, bool timeout, std::shared_ptr<const Rec> cause)
      : rec_(std::make_shared<const Rec>(Rec{std::move(message), timeout, std::move(cause)})) {}
  explicit Error(std::shared_ptr<const Rec> rec) : rec_(std::move(rec)) {}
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

/*
 * Builds stream failures as formatted text, branching on an empty name so no stray space precedes
 * the colon.
 */
#include "protocol/fd_errors.h"

#include <cstring>

namespace protocol {

// The caller passes errno's value, saved before another call can overwrite it.
support::Error FdError(std::string_view op, const std::string& name, int err) {
  if (name.empty()) return support::Error::Format("{}: {}", op, std::strerror(err));
  return support::Error::Format("{} {}: {}", op, name, std::strerror(err));
}

// Built through Error::Timeout so that timeout() holds on the result.
support::Error FdTimeoutError(std::string_view op, const std::string& name) {
  if (name.empty()) return support::Error::Timeout(fmt::format("{}: i/o timeout", op));
  return support::Error::Timeout(fmt::format("{} {}: i/o timeout", op, name));
}

}  // namespace protocol

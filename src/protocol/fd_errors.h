#pragma once
// The texts the descriptor streams of both systems fail with
// (posix/fdstream.cpp, windows/fdstream.cpp).

#include <string>
#include <string_view>

#include "support/error.h"

namespace protocol {

// "OP NAME: <strerror of err>", or "OP: ..." without a name.
support::Error FdError(std::string_view op, const std::string& name, int err);
// "OP NAME: i/o timeout", a time-out error.
support::Error FdTimeoutError(std::string_view op, const std::string& name);

}  // namespace protocol

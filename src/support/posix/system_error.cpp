#include "support/system_error.h"

#include <cstring>

namespace support {

std::string SystemErrorText(long code) {
  char buf[256];
  // GNU strerror_r: the text, in buf or in a static string.
  const char* text = ::strerror_r(static_cast<int>(code), buf, sizeof buf);
  return text ? text : "";
}

}  // namespace support

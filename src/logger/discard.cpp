/*
 * Hands out one shared Discard, created on the first call.
 */
#include "logger/logger.h"

namespace logger {

Logger& DiscardLogger() {
  static Discard d;
  return d;
}

}  // namespace logger

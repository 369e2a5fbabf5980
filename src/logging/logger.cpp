/*
 * Provides one shared discarding logger, built on first use and kept until exit.
 */
#include "logging/logger.h"

namespace logging {

Logger& DiscardLogger() {
  static Discard d;
  return d;
}

}  // namespace logging

#pragma once
// The machine's own trust store: its root certificates as PEM text, for the
// TLS checks the plugin makes itself (the reporting service, database
// servers). On Windows the system's "ROOT" store; elsewhere the CA bundle
// the system keeps. Empty when it cannot be read.

#include <string>

namespace support {

std::string SystemRootsPem();

}  // namespace support

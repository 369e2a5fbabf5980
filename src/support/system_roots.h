#pragma once
// The machine's own trust store: its root certificates as PEM text, for the
// TLS checks the plugin makes itself (the reporting service, database
// servers). On Windows the system's "ROOT" store; elsewhere the CA bundle
// the system keeps. Empty when it cannot be read.

#include <string>
#include <string_view>

namespace support {

std::string SystemRootsPem();

// Only the first of them, as PEM (read no further than it ends): what a
// TLS library needs where it insists on some root it will not use.
std::string FirstSystemRootPem();

// The first certificate of a PEM text, ending in a newline; empty when it
// has none.
std::string FirstCertificatePem(std::string_view pem);

}  // namespace support

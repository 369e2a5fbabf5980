// The .exe's libpq and FreeTDS call these names in place of SSL_connect
// (their archives are renamed: scripts/windows-deps); they run on the
// plugin's own OpenSSL.
#include "database/guard/tls_verify.h"

#include <openssl/ssl.h>

extern "C" int tw_pq_SSL_connect(SSL* ssl) { return database::VerifiedSslConnect(database::PluginSsl(), ssl); }
extern "C" int tw_tds_SSL_connect(SSL* ssl) { return database::VerifiedSslConnect(database::PluginSsl(), ssl); }

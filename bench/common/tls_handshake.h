#pragma once
// One TLS handshake with a server, the reference a request that dials the
// reporting service is measured against: a TCP connection and a full TLS
// handshake offering HTTP/2 (as a gRPC client does), nothing verified, then
// closed. Shared by the benchmark and its reference program, so both do the
// same work.

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <string>

namespace bench {

// `address` is HOST:PORT. Returns an empty text, or what failed.
inline std::string TlsHandshake(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return "address without a port: " + address;
  const std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* ai = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &ai) != 0 || !ai) return "cannot resolve " + address;
  const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  const bool connected = fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
  freeaddrinfo(ai);
  if (!connected) {
    if (fd >= 0) close(fd);
    return "cannot connect to " + address;
  }
  std::string err;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  if (!ssl || SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn) != 0 || SSL_set_fd(ssl, fd) != 1 ||
      SSL_set_tlsext_host_name(ssl, "localhost") != 1 || SSL_connect(ssl) != 1) {
    err = "TLS handshake with " + address + " failed";
  } else {
    SSL_shutdown(ssl);
  }
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  close(fd);
  return err;
}

}  // namespace bench

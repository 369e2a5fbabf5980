// The reference of bench_startup: the least a C++ program can do to answer a
// request. It reads standard input to its end and writes a fixed answer.
// Built twice: bench_startup_minimal as it is, and bench_startup_minimal_tls,
// which first makes one TLS handshake with the HOST:PORT of its argument.

#include <unistd.h>

#include <cstdio>
#include <string>

#ifdef BENCH_MINIMAL_TLS
#include "bench/common/tls_handshake.h"
#endif

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  std::string request;
  char buf[4096];
  for (ssize_t n; (n = read(STDIN_FILENO, buf, sizeof buf)) > 0;) request.append(buf, static_cast<std::size_t>(n));
#ifdef BENCH_MINIMAL_TLS
  if (argc < 2) return 2;
  if (const std::string err = bench::TlsHandshake(argv[1]); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
#endif
  static const std::string kAnswer =
      "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/plain\r\n"
      "Kestrom-Plugin-Broker-Path: /errors\r\nKestrom-Plugin-Error-Code: invalid plugin path\r\n"
      "X-Request-Id: \r\n\r\ninvalid plugin path";
  for (std::size_t done = 0; done < kAnswer.size();) {
    const ssize_t n = write(STDOUT_FILENO, kAnswer.data() + done, kAnswer.size() - done);
    if (n <= 0) return 1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

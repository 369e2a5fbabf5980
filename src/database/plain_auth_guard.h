#pragma once
// Refuses a PostgreSQL server's request for the password in clear text on a
// connection without TLS.
//
// libpq 15 answers any authentication request it understands, so a server,
// or anyone on the path who refused TLS first, can ask for the password in
// clear text and get it. libpq has no option to refuse that before version
// 16. Instead, while a guard is alive, every byte libpq receives on the
// guarding thread passes through an inspector before libpq sees it: without
// TLS and GSS encryption the bytes are the server's message stream from its
// first byte on, and a clear-text password request ends the connection
// before libpq can answer it. (The executable defines recv(), which the
// shared libpq calls; outside a guard it is the plain system call.)

namespace database {

class PlainAuthGuard {
 public:
  // Inspects what this thread receives until destroyed. The connection must
  // be made on this thread: PQconnectPoll reads on the caller's thread.
  PlainAuthGuard();
  ~PlainAuthGuard();
  PlainAuthGuard(const PlainAuthGuard&) = delete;
  PlainAuthGuard& operator=(const PlainAuthGuard&) = delete;

  // True once a clear-text password request was refused.
  bool Refused() const;
};

}  // namespace database

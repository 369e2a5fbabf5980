#pragma once
// What db-lib tells the client through its process-wide handlers: the
// errors and server messages of the call under way, and the action's bound
// on a connection's waits (db-lib asks about it every second it waits).

#include <string>

#include <sybfront.h>
#include <sybdb.h>

#include "support/action_deadline.h"
#include "support/error.h"

namespace database::mssql {

// What db-lib reported during the current call. The handlers are
// process-wide; a process serves one request on one thread at a time.
struct Messages {
  std::string server;   // the last server error (severity above 10)
  std::string library;  // the last db-lib error
  void Clear() {
    server.clear();
    library.clear();
  }
};
Messages& CurrentMessages();

// What the action's bound does to a connection's waits: once it has
// passed, the first time-out that follows sends the server an attention
// (it cancels the statement), and a wait that goes on past it is given up.
struct Bound {
  const support::ActionDeadline* action = nullptr;
  bool attentionSent = false;
};

// Starts db-lib and installs the handlers, once per process; false when
// db-lib did not start.
bool StartDbLib();

// Makes `bound` (which outlives the connection's use) end `p`'s waits.
void WatchBound(DBPROCESS* p, Bound* bound);

// The failure of the statement under way: the server's message, else
// db-lib's.
support::Error QueryError();

}  // namespace database::mssql

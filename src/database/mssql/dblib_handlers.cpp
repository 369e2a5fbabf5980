/*
 * Gathers what db-lib reports through its callbacks into one error, and lets a deadline end a
 * connection's waits. StartDbLib installs the error and message handlers, which fill a per-thread
 * record that QueryError reads. WatchBound ties a Bound to a connection, where both the interrupt
 * check and OnError's time-out branch find it.
 */
#include "database/mssql/dblib_handlers.h"

#include <mutex>

#include "database/libraries/client_libraries.h"
#include "database/net/socket.h"

namespace database::mssql {
namespace {

thread_local Messages tMessages;

// A connection with no Bound, or a Bound with no action, is not interrupted.
int Interrupted(void* p) {
  const auto* b = reinterpret_cast<const Bound*>(libs::syb().dbgetuserdata(static_cast<DBPROCESS*>(p)));
  return b && b->action && b->action->Passed() ? TRUE : FALSE;
}
int OnInterrupt(void*) { return INT_CANCEL; }

int OnError(DBPROCESS* p, int, int dberr, int oserr, char* dberrstr, char* oserrstr) {
  if (dberr == SYBETIME && p) {
    auto* b = reinterpret_cast<Bound*>(libs::syb().dbgetuserdata(p));
    // The first time-out after the bound has passed returns INT_TIMEOUT; the next finds
    // attentionSent set and falls through to INT_CANCEL, as does one that comes before the bound.
    if (b && b->action && b->action->Passed() && !b->attentionSent) {
      b->attentionSent = true;
      return INT_TIMEOUT;  // db-lib sends the attention and waits on
    }
  }
  std::string text = dberrstr ? dberrstr : "db-lib error";
  // A time-out's system error is only the pending connect's EINPROGRESS.
  if (dberr != SYBETIME && oserr != DBNOERR && oserrstr && *oserrstr) {
    text += " (";
    text += SystemWordsFor(oserr, oserrstr);
    text += ")";
  }
  // The first failure is the cause; later ones tend to restate it.
  if (tMessages.library.empty()) tMessages.library = std::move(text);
  return INT_CANCEL;
}

// Unlike the library text, a later server error replaces an earlier one.
int OnMessage(DBPROCESS*, DBINT, int, int severity, char* msgtext, char*, char*, int) {
  // Severity 10 and below are informational (database context changes).
  if (severity > 10 && msgtext) tMessages.server = msgtext;
  return 0;
}

}  // namespace

Messages& CurrentMessages() { return tMessages; }

bool StartDbLib() {
  static std::once_flag once;
  static RETCODE started = FAIL;
  // A failed dbinit is not retried: later calls return the stored result.
  std::call_once(once, [] {
    started = libs::syb().dbinit();
    libs::syb().dberrhandle(OnError);
    libs::syb().dbmsghandle(OnMessage);
  });
  return started != FAIL;
}

void WatchBound(DBPROCESS* p, Bound* bound) {
  libs::syb().dbsetuserdata(p, reinterpret_cast<BYTE*>(bound));
  libs::syb().dbsetinterrupt(p, &Interrupted, &OnInterrupt);
}

support::Error QueryError() {
  if (!tMessages.server.empty()) return support::Error::Format("mssql: {}", tMessages.server);
  if (!tMessages.library.empty()) return support::Error::Format("mssql: {}", tMessages.library);
  return support::Error::New("mssql: query failed");
}

}  // namespace database::mssql

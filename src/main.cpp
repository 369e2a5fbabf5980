#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "app/app.h"
#include "support/memory_tuning.h"
#include "support/process.h"

int main(int argc, char** argv) {
  // Before anything secret is in memory.
  support::DisableCrashDumps();
  support::TuneAllocator();
#ifdef _WIN32
  // The request and the answer are HTTP bytes: no CRLF or Ctrl-Z handling.
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
#endif
  const int status = app::Main(argc, argv);
  // Threads the plugin does not own may still be at work (the system's
  // look-up of a host name an attempt gave up on, a library's own): ending
  // here skips the static destructors and exit handlers they could still
  // touch.
  std::fflush(nullptr);
  std::_Exit(status);
}

#pragma once
// Points calls that one loaded shared library makes to a named function at
// a function of the plugin instead: the library's own import slots are
// rewritten, nothing else in the process changes. This is how the
// database guards stand between a client library and the system on Linux
// (wire_guard.h); in the Windows .exe the same calls are renamed in the
// libraries' archives when they are built (scripts/windows-deps).

#include <span>

#include "support/error.h"

namespace database {

struct ImportRedirect {
  const char* name;  // the function the library calls
  void* to;          // what its calls of it reach from now on
  void** original;   // receives the function the slots held before
};

// Rewrites every import slot of each name in the library loaded as
// `handle` (a dlopen handle). Fails, changing nothing for the names not yet
// reached, when a name has no slot (the library does not call it that way,
// so the plugin could not stand in its calls) or a slot cannot be written.
// Each page is left with exactly the protection the loader gave it.
support::Error RedirectImports(void* handle, std::span<const ImportRedirect> redirects);

}  // namespace database

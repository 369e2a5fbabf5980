#pragma once
// A client library loaded from its shared object on first use, its calls
// that the guards stand in pointed at the plugin's as it loads. Internal to
// libraries/.

#include <dlfcn.h>

#include "database/libraries/library.h"

namespace database::libs {

// Looks a function up in the loaded library; the first missing one is
// reported.
struct Resolved {
  void* handle;
  support::Error err;
  template <class F>
  void operator()(F& slot, const char* name) {
    if (err) return;
    slot = reinterpret_cast<F>(dlsym(handle, name));
    if (!slot) err = support::Error::Format("no function {}", name);
  }
};
// For the TW_*_FUNCTIONS lists.
#define TW_RESOLVED(f) get(t.f, #f);

// Loads `file` once; `guard` points the calls of its that the guards stand
// in at the plugin's (guard/wire_guard.h). A library that cannot be guarded
// is not used.
template <class Table, class Fill, class Guard>
support::Result<const Table*> FromShared(Library<Table>& lib, const char* what, const char* file, Fill fill,
                                         Guard guard) {
  std::call_once(lib.once, [&] {
    // RTLD_LOCAL: the library's own dependencies (its TLS library among
    // them) stay out of the process's global symbol scope.
    void* h = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* why = dlerror();
      lib.err = support::Error::Format("cannot load the {} client library: {}", what, why ? why : file);
      return;
    }
    Resolved get{h, {}};
    fill(lib.table, get);
    if (get.err) {
      lib.err = support::Error::Format("cannot load the {} client library {}: {}", what, file, get.err);
    } else if (auto err = guard(h)) {
      lib.err = support::Error::Format("the {} client library cannot be guarded: {}", what, err);
    }
    if (lib.err) {
      lib.table = Table{};
      dlclose(h);
    }
  });
  if (lib.err) return support::Fail(lib.err);
  return &lib.table;
}

}  // namespace database::libs

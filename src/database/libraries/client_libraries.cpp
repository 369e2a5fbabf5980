#include "database/libraries/client_libraries.h"

#include <mutex>

#ifndef TW_DATABASE_STATIC
#include <dlfcn.h>

#include "database/guard/libpq_hooks.h"
#include "database/guard/tds_hooks.h"
#include "database/guard/tls_verify.h"
#endif

namespace database::libs {
namespace {

template <class Table>
struct Library {
  std::once_flag once;
  Table table;
  support::Error err;
};

Library<Libpq> gLibpq;
Library<Mariadb> gMariadb;
Library<Sybdb> gSybdb;

// A library linked into the program: its table holds the linked functions.
struct Linked {
  template <class F>
  void operator()(F& slot, F linked, const char*) {
    slot = linked;
  }
};
#define TW_LINKED(f) get(t.f, &::f, #f);

template <class Table, class Fill>
support::Result<const Table*> FromLinked(Library<Table>& lib, Fill fill) {
  std::call_once(lib.once, [&] {
    Linked get;
    fill(lib.table, get);
  });
  return &lib.table;
}

#ifndef TW_DATABASE_STATIC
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
#define TW_RESOLVED(f) get(t.f, #f);

// A shared library, loaded on first use; `guard` points the calls of its
// that the guards stand in at the plugin's (wire_guard.h). A library that
// cannot be guarded is not used.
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
#endif

}  // namespace

support::Result<const Libpq*> LoadLibpq() {
#ifdef TW_DATABASE_STATIC
  return FromLinked(gLibpq, [](Libpq& t, auto& get) { TW_LIBPQ_FUNCTIONS(TW_LINKED) });
#else
  return FromShared(gLibpq, "PostgreSQL", "libpq.so.5", [](Libpq& t, auto& get) { TW_LIBPQ_FUNCTIONS(TW_RESOLVED) },
                    &HookLibpq);
#endif
}

support::Result<const Mariadb*> LoadMariadb() {
#if defined(TW_DATABASE_STATIC) || defined(TW_MARIADB_STATIC)
  return FromLinked(gMariadb, [](Mariadb& t, auto& get) { TW_MARIADB_FUNCTIONS(TW_LINKED) });
#else
  return FromShared(gMariadb, "MySQL", "libmariadb.so.3",
                    [](Mariadb& t, auto& get) { TW_MARIADB_FUNCTIONS(TW_RESOLVED) }, &HookMariadbTls);
#endif
}

support::Result<const Sybdb*> LoadSybdb() {
#ifdef TW_DATABASE_STATIC
  return FromLinked(gSybdb, [](Sybdb& t, auto& get) { TW_SYBDB_FUNCTIONS(TW_LINKED) });
#else
  return FromShared(gSybdb, "SQL Server", "libsybdb.so.5", [](Sybdb& t, auto& get) { TW_SYBDB_FUNCTIONS(TW_RESOLVED) },
                    &HookSybdb);
#endif
}

const Libpq& pq() { return gLibpq.table; }
const Mariadb& my() { return gMariadb.table; }
const Sybdb& syb() { return gSybdb.table; }

}  // namespace database::libs

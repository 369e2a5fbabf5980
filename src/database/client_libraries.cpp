#include "database/client_libraries.h"

#include <mutex>

#ifndef TW_DATABASE_STATIC
#include <dlfcn.h>

#include "database/pq_tls_hook.h"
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
#ifndef TW_NO_MSSQL
Library<Sybdb> gSybdb;
#endif

#ifdef TW_DATABASE_STATIC
// Fills a slot with the linked function.
struct Linked {
  template <class F>
  void operator()(F& slot, F linked, const char*) {
    slot = linked;
  }
};
#define TW_ENTRY(f) get(t.f, &::f, #f);
#else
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
#define TW_ENTRY(f) get(t.f, #f);
#endif

// Nothing to do once a library is loaded.
struct NoHook {
  support::Error operator()(void*) const { return {}; }
};

template <class Table, class Fill, class Hook = NoHook>
support::Result<const Table*> Load(Library<Table>& lib, const char* what, const char* file, Fill fill,
                                   Hook hook = {}) {
  std::call_once(lib.once, [&] {
#ifdef TW_DATABASE_STATIC
    (void)what;
    (void)file;
    (void)hook;
    Linked get;
    fill(lib.table, get);
#else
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
    if (!get.err) get.err = hook(h);
    if (get.err) {
      lib.err = support::Error::Format("cannot load the {} client library {}: {}", what, file, get.err);
      lib.table = Table{};
      dlclose(h);
    }
#endif
  });
  if (lib.err) return support::Fail(lib.err);
  return &lib.table;
}

}  // namespace

support::Result<const Libpq*> LoadLibpq() {
  return Load(
      gLibpq, "PostgreSQL", "libpq.so.5", [](Libpq& t, auto& get) { TW_LIBPQ_FUNCTIONS(TW_ENTRY) },
#ifdef TW_DATABASE_STATIC
      NoHook{}
#else
      // The guard reads what libpq decrypts (wire_guard.h): no libpq without it.
      [](void* h) {
        auto err = HookLibpqTls(h);
        return err ? support::Error::Format("its TLS cannot be guarded: {}", err) : err;
      }
#endif
  );
}
support::Result<const Mariadb*> LoadMariadb() {
  return Load(gMariadb, "MySQL", "libmariadb.so.3", [](Mariadb& t, auto& get) { TW_MARIADB_FUNCTIONS(TW_ENTRY) });
}
#ifndef TW_NO_MSSQL
support::Result<const Sybdb*> LoadSybdb() {
  return Load(gSybdb, "SQL Server", "libsybdb.so.5", [](Sybdb& t, auto& get) { TW_SYBDB_FUNCTIONS(TW_ENTRY) });
}
#endif

const Libpq& pq() { return gLibpq.table; }
const Mariadb& my() { return gMariadb.table; }
#ifndef TW_NO_MSSQL
const Sybdb& syb() { return gSybdb.table; }
#endif

}  // namespace database::libs

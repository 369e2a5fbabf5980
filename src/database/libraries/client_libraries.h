#pragma once
// The database client libraries (libpq, MariaDB Connector/C, FreeTDS db-lib)
// as tables of their functions. On Linux libpq and db-lib are loaded the
// first time a request needs their kind: at start-up the plugin maps none of
// them (libpq alone pulls in Kerberos, LDAP, SASL and GnuTLS). A library
// linked statically (all three in the Windows .exe; MariaDB's alone on
// Linux, when its archive is at hand) fills its table with the linked
// functions instead. The clients call through these tables only, never the
// libraries' names directly.

#include <libpq-fe.h>
#include <mysql.h>
#include <sybfront.h>
#include <sybdb.h>

#include "support/error.h"

namespace database::libs {

#define TW_LIBPQ_FUNCTIONS(X)                                                                             \
  X(PQconnectPoll) X(PQconnectStartParams) X(PQerrorMessage) X(PQfinish) X(PQsocket) X(PQsslInUse) X(PQsslStruct) \
  X(PQstatus) X(PQhost) X(PQport)

#define TW_MARIADB_FUNCTIONS(X)                                                                              \
  X(mysql_close) X(mysql_errno) X(mysql_error) X(mysql_fetch_fields) X(mysql_fetch_lengths) X(mysql_fetch_row) \
  X(mysql_field_count) X(mysql_free_result) X(mysql_get_socket) X(mysql_get_ssl_cipher)                        \
  X(mysql_get_timeout_value_ms) X(mysql_init) X(mysql_server_init) X(mysql_more_results) X(mysql_next_result)   \
  X(mysql_num_fields) X(mysql_optionsv) X(mysql_real_connect_cont) X(mysql_real_connect_start)                 \
  X(mysql_real_query) X(mysql_sqlstate) X(mysql_thread_id) X(mysql_use_result)

#define TW_SYBDB_FUNCTIONS(X)                                                                                \
  X(dbcanquery) X(dbclose) X(dbdead) X(dbcmd) X(dbcolname) X(dbcoltype) X(dbcoltypeinfo) X(dbdata) X(dbdatlen)         \
  X(dberrhandle) X(dbinit) X(dblogin) X(dbloginfree) X(dbmsghandle) X(dbnextrow) X(dbnumcols) X(tdsdbopen)      \
  X(dbresults) X(dbsetifile) X(dbsetlbool) X(dbsetlname) X(dbsetlogintime) X(dbsetlversion) X(dbsqlexec)     \
  X(dbtablecolinfo) X(dbversion) X(dbcancel) X(dbiordesc) X(dbsetinterrupt) X(dbsetuserdata) X(dbgetuserdata)

#define TW_LIBRARY_FIELD(f) decltype(&::f) f = nullptr;

struct Libpq {
  TW_LIBPQ_FUNCTIONS(TW_LIBRARY_FIELD)
};
struct Mariadb {
  TW_MARIADB_FUNCTIONS(TW_LIBRARY_FIELD)
};
struct Sybdb {
  TW_SYBDB_FUNCTIONS(TW_LIBRARY_FIELD)
};

#undef TW_LIBRARY_FIELD

// The library's table, loading it on first use (once per process; safe from
// any thread). A library that cannot be loaded, or lacks a function, fails
// every call with the same error, naming the file.
support::Result<const Libpq*> LoadLibpq();
support::Result<const Mariadb*> LoadMariadb();
support::Result<const Sybdb*> LoadSybdb();

// The table of a library already loaded by its Load call (the clients call
// these only after a successful Load).
const Libpq& pq();
const Mariadb& my();
const Sybdb& syb();

}  // namespace database::libs

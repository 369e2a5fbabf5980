#pragma once
// PostgreSQL's column types by OID: their names in the metadata, the form
// their values are sent in, and the rewriting of the server's text into
// that form. OIDs below 10000 are fixed by the server, so the table is part
// of the program rather than read from pg_type at run time.

#include <cstdint>
#include <string>
#include <string_view>

#include "database/values/form.h"

namespace database {

// Catalog name of a built-in type, upper case; empty otherwise
// (user-defined types, domains, newer built-ins).
std::string_view PostgresTypeName(std::uint32_t oid);

// The form of a type's values: kText for every type whose server text is
// already its native form.
ValueForm PostgresForm(std::uint32_t oid);

// Appends the native form of the server's text `s` for `form` (one of the
// kPg forms); false, with out as it was, when the text is not one that form
// takes.
bool AppendPostgresNative(ValueForm form, std::string_view s, std::string& out);

}  // namespace database

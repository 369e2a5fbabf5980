#pragma once
// The text each value is sent as. PostgreSQL and MySQL values keep the text
// the server sends, except where the PostgreSQL text of a type differs from
// its native form (booleans, floats, bytea, dates and times: postgres.h),
// which is rewritten to that form. SQL Server values arrive from their
// client already in their text (mssql.h). Text that is not valid UTF-8 goes
// as lowercase hexadecimal, for every kind.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/client.h"
#include "database/values/form.h"

namespace database {

// The form of each column's values, from its type id (Column::typeId).
std::vector<ValueForm> FormsOf(Kind kind, const std::vector<Column>& columns);

// Whether ValueText returns values of this form as received whenever they
// are valid UTF-8.
inline bool SentAsReceived(ValueForm form) { return form == ValueForm::kText; }

// Appends the text of one value (nothing for NULL) to out.
void AppendValue(ValueForm form, std::optional<std::string_view> raw, std::string& out);
// The text AppendValue writes, without copying it when it is the raw value
// itself (text in valid UTF-8, the common case): then the raw view is
// returned; otherwise the text is built in `scratch`.
std::string_view ValueText(ValueForm form, std::optional<std::string_view> raw, std::string& scratch);

// Appends valid UTF-8 unchanged, anything else as lowercase hexadecimal.
void AppendUtf8OrHex(std::string_view bytes, std::string& out);

}  // namespace database

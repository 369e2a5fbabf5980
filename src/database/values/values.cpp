/*
 * Chooses a form for each result column, then turns raw values into the text that is sent:
 * rewritten where a PostgreSQL form applies, kept otherwise, and in hexadecimal when the bytes are
 * not UTF-8.
 */
#include "database/values/values.h"

#include "database/values/postgres.h"
#include "support/utf8.h"

namespace database {

std::vector<ValueForm> FormsOf(Kind kind, const std::vector<Column>& columns) {
  std::vector<ValueForm> out(columns.size(), ValueForm::kText);
  if (kind == Kind::Postgres) {
    for (std::size_t i = 0; i < columns.size(); ++i) out[i] = PostgresForm(columns[i].typeId);
  }
  return out;
}

void AppendUtf8OrHex(std::string_view bytes, std::string& out) {
  if (support::ValidUTF8(bytes)) {
    out.append(bytes);
  } else {
    support::AppendHex(out, bytes);
  }
}

std::string_view ValueText(ValueForm form, std::optional<std::string_view> raw, std::string& scratch) {
  // The view borrows the caller's bytes here and scratch below, so it must not outlive either.
  if (raw && SentAsReceived(form) && support::ValidUTF8(*raw)) return *raw;
  scratch.clear();
  AppendValue(form, raw, scratch);
  return scratch;
}

void AppendValue(ValueForm form, std::optional<std::string_view> raw, std::string& out) {
  if (!raw) return;
  // Text the native form cannot take stays as sent.
  if (form != ValueForm::kText && AppendPostgresNative(form, *raw, out)) return;
  // A refused rewrite left out as it was, so nothing is written twice.
  AppendUtf8OrHex(*raw, out);
}

}  // namespace database

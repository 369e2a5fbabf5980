/*
 * Builds the metadata of an outgoing gRPC call, bounds the call in time and turns its failure into
 * an error. A Context is filled first, then ApplyMetadata checks it and copies it to the
 * ClientContext; both this and ApplyDeadline must run before the call starts. Once it ends,
 * CallFailure words the status.
 */
#include "reporting/call_context.h"

#include <cctype>
#include <iterator>

#include <fmt/format.h>

#include "support/gotext.h"

namespace reporting {

namespace {

constexpr std::string_view kSessionKey = "sessionid";
constexpr std::string_view kForwardedKey = "x-request-forwarded-ip";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Context SessionCtx(std::string_view sessionID) {
  const std::string_view forwarded = sessionID.substr(0, sessionID.find('_'));
  return HeadersCtx(Context{}, {{std::string(kSessionKey), std::string(sessionID)},
                                {std::string(kForwardedKey), std::string(forwarded)}});
}

Context HeadersCtx(Context ctx, const std::map<std::string, std::string>& headers) {
  // Appends without looking for duplicates: keys "A" and "a" become two entries named "a".
  for (const auto& [k, v] : headers) ctx.metadata.emplace_back(Lower(k), v);
  return ctx;
}

std::string StatusCodeName(grpc::StatusCode code) {
  // Indexed by the numeric code, so the order must follow gRPC's numbering: 14 gives
  // "Unavailable", while 17 is past the end and gives "Code(17)".
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",          "Unknown",          "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
      "Unimplemented", "Internal",      "Unavailable",      "DataLoss",        "Unauthenticated"};
  const int n = static_cast<int>(code);
  return n >= 0 && n < static_cast<int>(std::size(kNames)) ? std::string(kNames[n]) : fmt::format("Code({})", n);
}

void ApplyDeadline(const support::ActionDeadline* deadline, grpc::ClientContext& ctx) {
  if (!deadline || !deadline->Bounded()) return;
  const auto ends = deadline->WhenGraceEnds();
  if (ends == support::ActionDeadline::Clock::time_point::max()) return;
  // gRPC gets a system clock time, so the time left is measured on the deadline's own clock and
  // added to the system clock's now.
  ctx.set_deadline(std::chrono::system_clock::now() + (ends - support::ActionDeadline::Clock::now()));
}

support::Error CallFailure(const grpc::Status& s, const support::ActionDeadline* deadline) {
  // A server can also answer DEADLINE_EXCEEDED, so the status alone does not prove that the
  // action's bound has passed.
  if (s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && deadline && deadline->Passed()) {
    return deadline->TimedOut();
  }
  return support::Error::New(StatusText(s));
}

std::string StatusText(const grpc::Status& s) {
  return fmt::format("rpc error: code = {} desc = {}", StatusCodeName(s.error_code()), s.error_message());
}

support::Error ApplyMetadata(const Context& c, grpc::ClientContext& ctx) {
  for (const auto& [k, v] : c.metadata) {
    bool okKey = !k.empty();
    for (unsigned char ch : k) {
      okKey = okKey && (std::islower(ch) || std::isdigit(ch) || ch == '-' || ch == '_' || ch == '.');
    }
    if (!okKey) {
      return support::Error::Format("rpc error: code = Internal desc = invalid metadata key {}",
                                    support::Quote(k));
    }
    for (unsigned char ch : v) {
      // Only printable ASCII passes; a tab or any byte of a UTF-8 "ü" fails. The error names the
      // key but not the value.
      if (ch < 0x20 || ch > 0x7e) {
        return support::Error::Format("rpc error: code = Internal desc = invalid value for metadata key {}",
                                      support::Quote(k));
      }
    }
    // Entries are added as they pass, so after an error the earlier ones are already on ctx.
    ctx.AddMetadata(k, v);
  }
  return {};
}

}  // namespace reporting

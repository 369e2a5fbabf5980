#pragma once
// Call metadata and call failure texts: what every call to the reporting
// service carries, and how a failed call reads.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "support/action_deadline.h"
#include "support/error.h"

namespace reporting {

// Outgoing call metadata, in order. Keys are lower case (HTTP/2 requires it
// and gRPC C++ refuses anything else).
struct Context {
  std::vector<std::pair<std::string, std::string>> metadata;
};

// A context carrying "sessionid" (the whole id) and "x-request-forwarded-ip"
// (the part before the first "_", or the whole id when it has none).
Context SessionCtx(std::string_view sessionID);
// `ctx` with the entries of `headers` added; keys are lower-cased.
Context HeadersCtx(Context ctx, const std::map<std::string, std::string>& headers);

// A gRPC status code's name as gRPC's Go runtime prints it ("Unavailable",
// "FailedPrecondition"); "Code(N)" for a number no code has.
std::string StatusCodeName(grpc::StatusCode code);

// A gRPC status as text, in the form the reporting side knows:
// "rpc error: code = Unavailable desc = connection refused".
std::string StatusText(const grpc::Status& s);

// Bounds a call by the operator's bound on the action, and its grace (the
// time the call has to take the outcome once the bound passed). None
// without a bound.
void ApplyDeadline(const support::ActionDeadline* deadline, grpc::ClientContext& ctx);

// The failure of a call as text: "timed out after D" when the action's
// bound ended it, else StatusText.
support::Error CallFailure(const grpc::Status& s, const support::ActionDeadline* deadline);

// Puts the metadata of `c` on a call. gRPC C++ aborts the process on
// metadata that HTTP/2 cannot carry, and the session id comes from outside,
// so such metadata fails the call instead, with an "rpc error" text.
support::Error ApplyMetadata(const Context& c, grpc::ClientContext& ctx);

}  // namespace reporting

#pragma once
// The payload each action carries (the Base64 text of a JSON object) and its
// decoding: Base64, then JSON into the record, then the record's rules.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace handlers {

struct SQLPayload {
  std::string Service;    // "service", required
  std::string SQL;        // "sql", required
  std::string SessionID;  // "sessionID", required
};

struct TestNewConnPayload {
  std::string Config;     // "config", required: an encrypted configuration
  std::string Key;        // "key", required: its encrypted key
  std::string SessionID;  // "sessionID", required
};

struct TestExistingConnPayload {
  std::string Service;    // "service", required
  std::string SessionID;  // "sessionID", required
};

struct RemoveServicePayload {
  std::string Service;    // "service", required
  std::string SessionID;  // "sessionID", required
};

struct AddServicePayload {
  std::string Service;    // "service", required
  std::string Config;     // "config", required
  std::string Key;        // "key", required
  std::string SessionID;  // "sessionID", required
};

struct UpdateServicePayload {
  std::string Service;    // "service", required
  std::string Config;     // "config", required
  std::string Key;        // "key", required
  std::string SessionID;  // "sessionID", required
};

struct ReadServicesPayload {
  std::string SessionID;  // "sessionID", required
};

struct ReadLogPayload {
  std::int64_t Count = 0;  // "count", min=0; 0 asks for the configured default
  std::string SessionID;   // "sessionID", required
};

// Decodes `body` into `target`: padded standard Base64 (CR and LF skipped),
// exactly one JSON value whose members match the record's keys exactly or
// else without regard to case, then every rule checked in field order. A
// broken rule fails with "invalid input data: " and one line per failing
// field.
template <class Payload>
support::Error UnmarshalBase64JSON(std::string_view body, Payload& target);

}  // namespace handlers

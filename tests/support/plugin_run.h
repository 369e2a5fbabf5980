#pragma once
// Runs the built plugin as the agent does, against a devkit-decipher and
// devkit-receiver pair, and reads back what it left: the agent's answer, the
// services file, the query log and what the receiver got. Shared by the
// end-to-end tests so that every one of them drives the plugin alike.

#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"
#include "tests/support/decipher_process.h"
#include "tests/support/process.h"
#include "tests/support/receiver_process.h"

namespace testkit {

std::string Env(const char* name);
// A built executable under TW_BIN.
std::string Bin(const std::string& name);

// Without the database servers a run on a workstation skips; under CI it fails.
#define REQUIRE_DATABASES()                                                                                    \
  do {                                                                                                         \
    if (::testkit::Env("TW_DB_USER").empty()) {                                                                \
      if (::testkit::Env("CI") == "true") FAIL() << "no test database servers: TW_DB_* variables are not set"; \
      GTEST_SKIP() << "no test database servers (run scripts/test-servers start ENVFILE and source it)";       \
    }                                                                                                          \
  } while (0)

// Mounting, and serving as another user, need root; a workstation run
// without it skips, CI fails.
#define REQUIRE_ROOT(what)                                                            \
  do {                                                                                \
    if (::geteuid() != 0) {                                                           \
      if (::testkit::Env("CI") == "true") FAIL() << (what) << " needs root under CI"; \
      GTEST_SKIP() << (what) << " needs root";                                        \
    }                                                                                 \
  } while (0)

// Plain settings JSON for the test servers; `portVar` names the port's
// variable (TW_PG_TLS_PORT, say).
std::string Settings(const std::string& kind, const std::string& portVar, const std::string& password);
// The same with every field given.
std::string SettingsFor(const std::string& kind, const std::string& server, const std::string& port,
                        const std::string& user, const std::string& password, const std::string& db);

// A services file exactly as the plugin writes it.
std::string ServicesFile(const std::vector<std::pair<std::string, Sealed>>& entries);

// The request the agent writes for `action` (its configured path is
// /plugin/ACTION), with the payload as Base64 JSON.
std::string PluginRequest(const std::string& action, const nlohmann::json& payload, const std::string& requestID);

// The agent's answers.
std::string Taken(const std::string& action, const std::string& requestID);
std::string Refused(int status, const std::string& text);
// One query log record with its two time stamps and its writing time blanked.
std::string Record(const std::string& service, const std::string& sql, const std::string& error);
std::string Trace(const std::string& action, const std::string& session);
std::string Required(const std::string& record, const std::string& field, const std::string& rule = "required");
std::string Joined(const std::vector<std::string>& lines);

// Every record line of the query log directory, oldest file first, time
// stamps blanked as Record() blanks them.
std::vector<std::string> QueryLog(const std::string& dir);

// What a receiver got for one session, one line per event; chunks are
// regrouped into rows by the metadata's column count.
std::vector<std::string> Seen(const ReceiverProcess& receiver, const std::string& session);

// One plugin run.
struct RunSpec {
  std::string receiver;                         // address; empty: the peers' receiver
  std::string services = "";                    // the services file before; empty: Peers::defaultServices
  bool keepServices = false;                    // the test has put the services file in place itself
  std::map<std::string, std::string> logFiles;  // query log files before
  int chunkKB = 64;
  std::vector<std::string> env;      // NAME=VALUE for the plugin's environment
  std::string pipe;                  // decipher pipe argument; empty: the peers' service
  nlohmann::json config = nullptr;   // merged over the default configuration (RFC 7386)
  std::vector<std::string> wrapper;  // a command the plugin is started through
  // Called with the run's directory after the plugin ended, before the
  // directory goes.
  std::function<void(const std::string& dir)> after;
};
struct Ran {
  Result result;
  std::chrono::milliseconds took{};
  std::string services;               // the services file after
  std::vector<std::string> queryLog;  // every record line, time stamps blanked
};

// The decipher service with its key, a second key it does not hold, the
// receiver's certificate and a well-behaved receiver, all under one
// temporary directory. Tests tell their calls apart by session id.
class Peers {
 public:
  static support::Result<std::unique_ptr<Peers>> Start(const std::string& pipeTag);
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  const std::string& Dir() const { return dir_.path(); }
  DecipherProcess& Decipher() { return *decipher_; }
  ReceiverProcess& Receiver() { return *receiver_; }

  support::Result<std::unique_ptr<ReceiverProcess>> StartReceiver(const std::vector<std::string>& args) const;
  // Sealed for the decipher service's key, or for the other key.
  support::Result<Sealed> SealFor(const std::string& settings, bool knownKey = true) const;

  // The configuration a run starts from.
  nlohmann::json Config(const RunSpec& run) const;
  // Writes the configuration and the files of `run` into `dir`.
  void Prepare(const TempDir& dir, const RunSpec& run) const;
  // Starts the plugin in a prepared directory and waits for it to end.
  Result Call(const std::string& dir, const std::string& action, const nlohmann::json& payload,
              const std::string& requestID, const RunSpec& run) const;
  // Prepare and Call in a fresh directory, and what it left.
  Ran Serve(const std::string& action, const nlohmann::json& payload, const std::string& requestID,
            const RunSpec& run) const;

  std::string defaultServices = "{}";

 private:
  Peers() = default;
  TempDir dir_;
  std::unique_ptr<DecipherProcess> decipher_;
  std::unique_ptr<ReceiverProcess> receiver_;
};

}  // namespace testkit

#pragma once
// A devkit-receiver child process on loopback, for tests that need a real
// reporting-service peer.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace testkit {

class ReceiverProcess {
 public:
  // Starts `binary` listening on 127.0.0.1 (a free port) with the given
  // certificate files, recording JSON lines into a file under `dir`, plus
  // `args`; returns once it has printed its listening line.
  static support::Result<std::unique_ptr<ReceiverProcess>> Start(const std::string& binary, const std::string& dir,
                                                                 const std::string& certFile,
                                                                 const std::string& keyFile,
                                                                 const std::vector<std::string>& args = {});
  ReceiverProcess(const ReceiverProcess&) = delete;
  ReceiverProcess& operator=(const ReceiverProcess&) = delete;
  ~ReceiverProcess();

  // Ends the process and waits for it. Later calls do nothing.
  void Stop();

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The JSON records written so far, one per message or call event.
  std::vector<nlohmann::json> Records() const;
  // Polls the records until `done` holds or `timeout` passes.
  bool WaitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // What it printed on standard output.
  std::string Output() const;

 private:
  ReceiverProcess() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string outPath_;
  std::string jsonPath_;
};

}  // namespace testkit

#pragma once
// The last resort of a statement the action's bound ended (MySQL, SQL
// Server): the server was asked to cancel it; if the connection has not
// closed within the cancel's wait, its socket is shut down from the bound's
// thread, which ends the library's wait even when the server can answer
// nothing.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "database/net/socket.h"

namespace database {

class LateShutdown {
 public:
  explicit LateShutdown(SocketHandle s) : s_(s) {}

  // On the bound's thread: waits until `until` for Closing, else shuts the
  // socket down.
  void WaitOrShutdown(std::chrono::steady_clock::time_point until) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, until, [&] { return closing_; })) ShutdownSocket(s_);
  }

  // The connection is closing: a wait returns at once, and none shuts it
  // down any more.
  void Closing() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
    }
    cv_.notify_all();
  }

 private:
  SocketHandle s_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
};

}  // namespace database

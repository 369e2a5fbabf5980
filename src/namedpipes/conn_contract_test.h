#pragma once
// The contract of a pipe connection (Conn, pipe.h), written once and run
// against every client: the POSIX socket client (pipe_test.cpp) and, in the
// Windows build under Wine, the completion-port and the event client
// (win32_test.cpp). Each supplies connected pairs: a dialled client
// connection and the server's end of it, driven by the test itself.

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "namedpipes/pipe.h"
#include "support/error.h"

namespace namedpipes::contract {

class ConnectedPipe {
 public:
  virtual ~ConnectedPipe() = default;
  // The dialled connection under test, and the pipe path it was dialled by.
  virtual Conn& Client() = 0;
  virtual const std::string& Path() const = 0;
  // The server's end: every byte written; up to `max` bytes read, "" once
  // the client's end is closed; closed.
  virtual void PeerWrite(std::string_view data) = 0;
  virtual std::string PeerRead(std::size_t max) = 0;
  virtual void PeerClose() = 0;
  // Checks that `err` is how this client fails an operation past its
  // deadline.
  virtual void ExpectTimeout(const support::Error& err) const = 0;
};

struct PipeClient {
  std::string name;
  std::function<std::unique_ptr<ConnectedPipe>()> connect;
};

inline void PrintTo(const PipeClient& c, std::ostream* os) { *os << c.name; }

class ConnContract : public ::testing::TestWithParam<PipeClient> {
 protected:
  void SetUp() override {
    pipe_ = GetParam().connect();
    ASSERT_TRUE(pipe_);
  }
  ConnectedPipe& pipe() { return *pipe_; }
  Conn& conn() { return pipe_->Client(); }

 private:
  std::unique_ptr<ConnectedPipe> pipe_;
};

// The part of the contract that only clients whose deadlines reach an
// operation already waiting keep (not the event client, whose wait is
// fixed when the operation starts).
class LiveDeadlineContract : public ConnContract {};

// For INSTANTIATE_TEST_SUITE_P's test names.
inline std::string ClientName(const ::testing::TestParamInfo<PipeClient>& info) { return info.param.name; }

}  // namespace namedpipes::contract

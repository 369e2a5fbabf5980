#pragma once
// A GoogleTest suite whose cases share one set of Peers (plugin_run.h),
// started once before its first case and stopped after its last. Cases tell
// their calls apart by session id. A suite starts them in its own
// SetUpTestSuite, under a pipe name of its own, and does its own set-up
// after:
//
//   class Actions : public testkit::PeersSuite {
//    protected:
//     static void SetUpTestSuite() { ASSERT_TRUE(StartPeers("actions")); }
//   };
//
// (Header-only: the benchmarks link the test support without GoogleTest.)

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/plugin_run.h"

namespace testkit {

class PeersSuite : public ::testing::Test {
 protected:
  // False, with the reason as a test failure, when they did not start.
  [[nodiscard]] static bool StartPeers(const std::string& pipeTag) {
    auto peers = Peers::Start(pipeTag);
    if (!peers) {
      ADD_FAILURE() << peers.error().message();
      return false;
    }
    peers_ = peers->release();
    return true;
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }

  // A receiver of the suite's own (devkit-receiver `args`); null, with a
  // test failure, when it did not start.
  static std::unique_ptr<ReceiverProcess> StartReceiver(const std::vector<std::string>& args) {
    auto r = peers_->StartReceiver(args);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? std::move(*r) : nullptr;
  }
  // Sealed for the decipher service's key, or for the other key; empty,
  // with a test failure, when sealing failed.
  static Sealed SealFor(const std::string& settings, bool knownKey = true) {
    auto s = peers_->SealFor(settings, knownKey);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s.value_or(Sealed{});
  }
  static ReceiverProcess& Receiver() { return peers_->Receiver(); }
  static Ran Serve(const std::string& action, const nlohmann::json& payload, const std::string& requestID,
                   const RunSpec& run) {
    return peers_->Serve(action, payload, requestID, run);
  }

  static inline Peers* peers_ = nullptr;
};

}  // namespace testkit

#pragma once
// The plugin's peers for a benchmark run: the test helpers' decipher service
// and receiver, and a counting receiver as the sink to measure against.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/plugin_run.h"

namespace bench {

struct Peers {
  std::unique_ptr<testkit::Peers> peers;
  std::unique_ptr<testkit::ReceiverProcess> counting;  // devkit-receiver --count-only
};

// Nothing, after saying why on standard error, when one of them fails.
inline std::optional<Peers> StartPeers(const std::string& tag) {
  auto peers = testkit::Peers::Start(tag);
  if (!peers) {
    std::fprintf(stderr, "starting the peers: %s\n", peers.error().message().c_str());
    return std::nullopt;
  }
  auto counting = (*peers)->StartReceiver({"--count-only"});
  if (!counting) {
    std::fprintf(stderr, "starting the counting receiver: %s\n", counting.error().message().c_str());
    return std::nullopt;
  }
  return Peers{std::move(*peers), std::move(*counting)};
}

}  // namespace bench

/*
 * Blocks while a channel is idle or connecting, then turns the state it settles in into success or
 * an error.
 */
#include "reporting/stream_internal.h"

#include <chrono>

namespace reporting::detail {

support::Error Ready(grpc::ChannelInterface& channel) {
  // True makes an idle channel start connecting; without it the loop could wait forever.
  grpc_connectivity_state s = channel.GetState(true);
  while (s == GRPC_CHANNEL_IDLE || s == GRPC_CHANNEL_CONNECTING) {
    // The second bounds one wait, not the loop.
    channel.WaitForStateChange(s, std::chrono::system_clock::now() + std::chrono::seconds(1));
    s = channel.GetState(true);
  }
  if (s == GRPC_CHANNEL_READY) return {};
  // TRANSIENT_FAILURE lands here too, as Unavailable, without awaiting gRPC's reconnect.
  return support::Error::New(s == GRPC_CHANNEL_SHUTDOWN
                                 ? "rpc error: code = Canceled desc = grpc: the client connection is closing"
                                 : "rpc error: code = Unavailable desc = connection to the server is unavailable");
}

}  // namespace reporting::detail

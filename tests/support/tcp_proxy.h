#pragma once
// A TCP proxy on loopback in front of a server, for fault tests: it relays
// each connection both ways and, on request, pauses (relays nothing more on
// the connections it has, as a peer that stopped would; new ones still go
// through), drops every connection at once (a reset, as a peer that
// vanished), or slows every piece it relays.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

class TcpProxy {
 public:
  // Relays to host:port (a numeric address).
  TcpProxy(std::string host, int port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // 0 when the proxy could not listen.
  int Port() const { return port_; }

  // The connections there are relay nothing more (their bytes wait in the
  // kernel's buffers); connections made later are relayed.
  void Pause();
  // Pauses once a connection has relayed `bytes` from the server to the
  // client (a server that stops in the middle of a row).
  void PauseAfterServerBytes(std::uint64_t bytes);
  // Ends every connection there is with a reset.
  void DropAll();
  // Waits this long before relaying each piece.
  void Slow(std::chrono::milliseconds delay);

  int Connections() const { return accepted_.load(); }

 private:
  struct Pair;
  void Run();

  std::string host_;
  int target_ = 0;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  bool paused_ = false;
  std::uint64_t pauseAfter_ = 0;  // 0: not armed
  bool dropAll_ = false;
  std::chrono::milliseconds delay_{0};
  std::thread thread_;
};

}  // namespace testkit

/*
 * Relays TCP connections through one thread that owns every Pair. The constructor opens the
 * listener and starts Run, which polls the listener, a wake pipe and both sockets of each pair.
 * The control methods only store a request under mu_, and Run acts on it: Pause and DropAll also
 * write to the wake pipe so that poll returns at once, while the byte limit and the delay are read
 * afresh before each piece.
 */
#include "tests/support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace testkit {

// Owns both sockets, so erasing a pair from Run's list is what closes the connection on both
// sides.
struct TcpProxy::Pair {
  int client = -1, server = -1;
  std::uint64_t fromServer = 0;
  bool paused = false;
  ~Pair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

namespace {

void Reset(int fd) {
  linger l{1, 0};  // closing sends a reset
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

TcpProxy::TcpProxy(std::string host, int port) : host_(std::move(host)), target_(port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 in the address lets the kernel pick a free one, and getsockname reads it back. A
  // failure leaves port_ at 0 and no thread running.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

TcpProxy::~TcpProxy() {
  // The order matters: set the flag, wake the thread, join it, and only then close the descriptors
  // it polls.
  stop_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void TcpProxy::Pause() {
  std::lock_guard lk(mu_);
  paused_ = true;
  (void)!::write(wake_[1], "x", 1);
}

void TcpProxy::PauseAfterServerBytes(std::uint64_t bytes) {
  std::lock_guard lk(mu_);
  // Stays armed, and each connection is measured against it by its own count, later ones included.
  pauseAfter_ = bytes;
}

void TcpProxy::DropAll() {
  std::lock_guard lk(mu_);
  dropAll_ = true;
  (void)!::write(wake_[1], "x", 1);
}

void TcpProxy::Slow(std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  delay_ = delay;
}

void TcpProxy::Run() {
  std::vector<std::unique_ptr<Pair>> pairs;
  char buf[16384];
  while (!stop_) {
    {
      std::lock_guard lk(mu_);
      if (paused_) {
        // Marks the pairs held now and clears the request, so connections accepted later start
        // unpaused.
        for (auto& p : pairs) p->paused = true;
        paused_ = false;
      }
      if (dropAll_) {
        for (auto& p : pairs) {
          // Reset only sets the option; the reset goes out when clear() destroys the pairs and
          // closes their sockets.
          Reset(p->client);
          Reset(p->server);
        }
        pairs.clear();
        dropAll_ = false;
      }
    }
    // Slots 0 and 1 are the listener and the wake pipe; pair i has its client at 2 + 2i and its
    // server at 3 + 2i. The relay loop below relies on this layout.
    std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (auto& p : pairs) {
      const short events = p->paused ? 0 : POLLIN;
      fds.push_back({p->client, events, 0});
      fds.push_back({p->server, events, 0});
    }
    // The 100 ms limit brings the thread back to check stop_ and the requests even without a wake
    // byte.
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    // Emptied completely, since a byte left behind would make the next poll return immediately.
    // The pipe is non-blocking, so the loop ends once it is dry.
    if (fds[1].revents) {
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    // A pair accepted below has no entry in fds until the next poll.
    const std::size_t polled = pairs.size();
    if (fds[0].revents & POLLIN) {
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        auto p = std::make_unique<Pair>();
        p->client = c;
        p->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(target_));
        ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
        // If the server cannot be reached, p goes out of scope and closes the client; such a
        // connection is not counted.
        if (p->server >= 0 && ::connect(p->server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          ++accepted_;
          pairs.push_back(std::move(p));
        }
      }
    }
    // Pairs are erased after the relay loop, because erasing inside it would shift the indices
    // that match pairs to fds.
    std::vector<Pair*> ended;
    for (std::size_t i = 0; i < polled; ++i) {
      Pair& p = *pairs[i];
      for (int side = 0; side < 2 && !p.paused; ++side) {
        const pollfd& f = fds[2 + 2 * i + static_cast<std::size_t>(side)];
        if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = side == 0 ? p.client : p.server, to = side == 0 ? p.server : p.client;
        std::size_t want = sizeof buf;
        std::uint64_t pauseAfter;
        std::chrono::milliseconds delay;
        {
          // Copied so that the lock is not held while receiving, sleeping or sending.
          std::lock_guard lk(mu_);
          pauseAfter = pauseAfter_;
          delay = delay_;
        }
        // Capping the read stops the relay exactly at the limit: with 20000 and full reads, the
        // pieces are 16384 and then 3616 bytes.
        if (side == 1 && pauseAfter > 0) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, pauseAfter - p.fromServer));
        const ssize_t n = ::recv(from, buf, want, 0);
        // End of file or an error on either side ends the whole pair. The break keeps it from
        // being listed twice.
        if (n <= 0) {
          ended.push_back(&p);
          break;
        }
        // This sleeps on the one relay thread, so the other connections wait too.
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        // send may take only part of the piece, so the rest is offered again from off.
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = ::send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) break;
          off += w;
        }
        if (side == 1) {
          p.fromServer += static_cast<std::uint64_t>(n);
          if (pauseAfter > 0 && p.fromServer >= pauseAfter) p.paused = true;
        }
      }
    }
    for (Pair* e : ended) {
      for (auto it = pairs.begin(); it != pairs.end(); ++it) {
        if (it->get() == e) {
          pairs.erase(it);
          break;
        }
      }
    }
  }
}

}  // namespace testkit

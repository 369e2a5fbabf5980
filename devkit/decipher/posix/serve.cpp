// The pipe \\.\pipe\NAME as the Unix domain socket /tmp/NAME.

#include "decipher/service.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <mutex>
#include <set>

#include <boost/asio.hpp>

#include "namedpipes/pipe.h"

namespace decipher {
namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

// The descriptors of the connections still open, so that the exit can end
// what still waits on them.
class OpenSockets {
 public:
  void Add(int fd) {
    std::lock_guard lock(mu_);
    fds_.insert(fd);
  }
  // Before the descriptor is closed: a number used again is never shut down.
  void Remove(int fd) {
    std::lock_guard lock(mu_);
    fds_.erase(fd);
  }
  // Ends every read and write still waiting on them.
  void ShutDownAll() {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  std::mutex mu_;
  std::set<int> fds_;
};

// One connection, on its own I/O context, so that stopping the main loop
// cannot pull the socket's service away under it.
void ServeConnection(int fd, const PKey& key, OpenSockets& open) {
  asio::io_context own;
  Local::socket sock(own, Local(), fd);
  Answer(sock, key);
  boost::system::error_code ec;
  sock.shutdown(Local::socket::shutdown_both, ec);
  open.Remove(fd);
}

}  // namespace

int Serve(const std::string& pipe, const PKey& key) {
  // A client that hangs up early must not end the service.
  std::signal(SIGPIPE, SIG_IGN);

  auto socketPath = namedpipes::SocketPath(pipe);
  if (!socketPath) {
    std::cerr << "devkit-decipher: " << socketPath.error().message() << "\n";
    return 2;
  }

  // A socket left behind by an earlier run is replaced; any other file is not
  // ours to remove.
  struct stat st {};
  if (::lstat(socketPath->c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      std::cerr << "devkit-decipher: " << *socketPath << " exists and is not a socket\n";
      return 1;
    }
    ::unlink(socketPath->c_str());
  }

  asio::io_context io;
  Local::acceptor acceptor(io);
  boost::system::error_code ec;
  {
    // Only our own user may talk to a service that hands out keys.
    mode_t old = ::umask(0177);
    acceptor.open(Local(), ec);
    if (!ec) acceptor.bind(Local::endpoint(*socketPath), ec);
    ::umask(old);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    std::cerr << "devkit-decipher: cannot listen on " << *socketPath << ": " << ec.message()
              << "\n";
    return 1;
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    io.stop();
  });

  OpenSockets open;
  Workers workers;
  std::function<void()> acceptNext = [&] {
    acceptor.async_accept([&](const boost::system::error_code& err, Local::socket sock) {
      if (err) return;
      boost::system::error_code releaseErr;
      int fd = sock.release(releaseErr);
      if (!releaseErr) {
        open.Add(fd);
        if (!workers.Start([fd, key, &open] { ServeConnection(fd, key, open); })) {
          open.Remove(fd);
          ::close(fd);
        }
      }
      acceptNext();
    });
  };
  acceptNext();

  std::cout << "devkit-decipher: serving " << pipe << " at " << *socketPath << std::endl;
  io.run();
  ::unlink(socketPath->c_str());
  // Answers under way get a few seconds; then what still waits is cut off.
  workers.Stop(std::chrono::seconds(5), [&] { open.ShutDownAll(); });
  return 0;
}

}  // namespace decipher

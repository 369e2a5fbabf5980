// devkit-decipher: plays the agent's decipher service on a local pipe.
// Answers POST /data, whose body is the stored key text (Base64 of an
// RSA-OAEP-SHA256 ciphertext), with 200 and the decrypted AES key as Base64,
// or 500 "crypto/rsa: decryption error". One request per connection; runs
// until SIGINT or SIGTERM. On Windows the pipe is a real named pipe.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <winsock2.h>  // before windows.h, as Boost.Asio requires
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "namedpipes/pipe.h"
#include "support/base64.h"
#include "support/wipe.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
#ifndef _WIN32
using Local = asio::local::stream_protocol;
#endif

namespace {

constexpr std::string_view kDecryptionError = "crypto/rsa: decryption error";

using PKey = std::shared_ptr<EVP_PKEY>;

PKey ReadPrivateKey(const std::string& path) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return nullptr;
  // No passphrase prompt: the callback declines.
  EVP_PKEY* key = PEM_read_PrivateKey(
      f.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return PKey(key, &EVP_PKEY_free);
}

// The AES key, or nothing when the text does not decrypt under our key.
std::optional<std::string> Decrypt(EVP_PKEY* key, const std::string& text) {
  auto sealed = support::Base64Decode(text);
  if (!sealed) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), &EVP_PKEY_CTX_free);
  auto in = reinterpret_cast<const unsigned char*>(sealed->data());
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, sealed->size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string out(len, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in,
                       sealed->size()) != 1) {
    ERR_clear_error();
    support::WipeString(out);
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

#ifdef _WIN32
// One connected pipe instance as a synchronous stream for Beast.
class PipeStream {
 public:
  explicit PipeStream(HANDLE h) : h_(h) {}
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;
  ~PipeStream() {
    ::FlushFileBuffers(h_);
    ::DisconnectNamedPipe(h_);
    ::CloseHandle(h_);
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    const asio::mutable_buffer buf = *asio::buffer_sequence_begin(b);
    DWORD n = 0;
    if (!::ReadFile(h_, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      ec = ::GetLastError() == ERROR_BROKEN_PIPE ? make_error_code(asio::error::eof)
                                                  : boost::system::error_code(static_cast<int>(::GetLastError()),
                                                                              boost::system::system_category());
      return 0;
    }
    ec = n == 0 ? make_error_code(asio::error::eof) : boost::system::error_code();
    return n;
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers& b) {
    boost::system::error_code ec;
    const std::size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
    const asio::const_buffer buf = *asio::buffer_sequence_begin(b);
    DWORD n = 0;
    if (!::WriteFile(h_, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      ec = boost::system::error_code(static_cast<int>(::GetLastError()), boost::system::system_category());
      return 0;
    }
    ec = {};
    return n;
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& b) {
    boost::system::error_code ec;
    const std::size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  HANDLE h_;
};
#endif

template <typename Stream>
void Answer(Stream& sock, const PKey& key) {
  boost::beast::flat_buffer buf;
  http::request<http::string_body> req;
  boost::system::error_code ec;
  http::read(sock, buf, req, ec);
  if (ec) {
    std::cerr << "devkit-decipher: bad request: " << ec.message() << "\n";
    return;
  }
  http::response<http::string_body> res;
  res.version(11);
  res.keep_alive(false);
  res.set(http::field::content_type, "text/plain");
  if (req.target() != "/data") {
    res.result(http::status::not_found);
    res.body() = "not found";
  } else if (req.method() != http::verb::post) {
    res.result(http::status::method_not_allowed);
    res.body() = "method not allowed";
  } else if (auto aesKey = Decrypt(key.get(), req.body())) {
    res.result(http::status::ok);
    res.body() = support::Base64Encode(*aesKey);
    support::WipeString(*aesKey);
  } else {
    res.result(http::status::internal_server_error);
    res.body() = std::string(kDecryptionError);
  }
  res.prepare_payload();
  std::cerr << fmt::format("devkit-decipher: {} {} -> {}\n", std::string_view(req.method_string()),
                           std::string_view(req.target()), res.result_int());
  http::write(sock, res, ec);
  support::WipeString(res.body());
}

#ifndef _WIN32
// Connections still being answered. Each is served on a thread of its own,
// with its own I/O context, so that stopping the main loop cannot pull the
// socket's service away under it; the exit waits (a little) for them.
class InFlight {
 public:
  void Enter() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) idle_.notify_all();
  }
  void WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    idle_.wait_for(lock, limit, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int count_ = 0;
};

void Serve(int fd, const PKey& key) {
  asio::io_context own;
  Local::socket sock(own, Local(), fd);
  Answer(sock, key);
  boost::system::error_code ec;
  sock.shutdown(Local::socket::shutdown_both, ec);
}
#endif

#ifdef _WIN32
// Serves the real named pipe: one instance per client, each answered on a
// thread of its own so that a slow client does not hold up the next one.
int ServePipe(const std::string& pipe, const PKey& key) {
  constexpr std::string_view kPrefix = R"(\\.\pipe\)";
  if (!pipe.starts_with(kPrefix) || pipe.size() == kPrefix.size()) {
    std::cerr << "devkit-decipher: " << pipe << " is not a pipe name (\\\\.\\pipe\\NAME)\n";
    return 2;
  }
  bool first = true;
  for (;;) {
    HANDLE h = ::CreateNamedPipeA(pipe.c_str(),
                                  PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                  PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      std::cerr << "devkit-decipher: cannot create " << pipe << ": error " << ::GetLastError() << "\n";
      return 1;
    }
    if (first) std::cout << "devkit-decipher: serving " << pipe << std::endl;
    first = false;
    if (!::ConnectNamedPipe(h, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
      ::CloseHandle(h);
      continue;
    }
    std::thread([h, key] {
      PipeStream stream(h);
      Answer(stream, key);
    }).detach();
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Plays the agent's decipher service on a local pipe: answers POST /data, whose body is a\n"
      "sealed key (Base64 of RSA-OAEP-SHA256), with 200 and the unwrapped AES key as Base64, or\n"
      "500 \"crypto/rsa: decryption error\". Runs until SIGINT or SIGTERM and then removes its\n"
      "socket.\n\n"
      "Example:\n"
      "  devkit-decipher --pipe '\\\\.\\pipe\\tw-demo' --private-key key.pem &"};
  std::string pipe, keyPath;
  app.add_option("-p,--pipe", pipe, R"(pipe to serve, \\.\pipe\NAME (the socket /tmp/NAME))")
      ->required();
  app.add_option("-k,--private-key", keyPath, "PEM file with the RSA private key")->required();
  CLI11_PARSE(app, argc, argv);
  PKey key = ReadPrivateKey(keyPath);
  if (!key) {
    std::cerr << "devkit-decipher: " << keyPath << ": no unencrypted RSA private key found\n";
    return 1;
  }
#ifdef _WIN32
  return ServePipe(pipe, key);
#else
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

  // Never freed (held by a static, so not a leak): a thread still serving
  // after the exit's wait must not find it gone.
  static InFlight* const inFlight = new InFlight;
  std::function<void()> acceptNext = [&] {
    acceptor.async_accept([&](const boost::system::error_code& err, Local::socket sock) {
      if (err) return;
      boost::system::error_code releaseErr;
      int fd = sock.release(releaseErr);
      if (!releaseErr) {
        // A slow client must not hold up the next one.
        inFlight->Enter();
        std::thread([fd, key] {
          Serve(fd, key);
          // OpenSSL frees a thread's state when the thread ends, which may
          // be after the exit has stopped waiting: freed here instead.
          OPENSSL_thread_stop();
          inFlight->Leave();
        }).detach();
      }
      acceptNext();
    });
  };
  acceptNext();

  std::cout << "devkit-decipher: serving " << pipe << " at " << *socketPath << std::endl;
  io.run();
  ::unlink(socketPath->c_str());
  inFlight->WaitIdle(std::chrono::seconds(5));
  return 0;
#endif
}

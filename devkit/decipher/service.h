#pragma once
// What devkit-decipher's serving code shares on both systems: the answer to
// one request on any stream, and the threads that answer connections. The
// pipe itself is served by posix/serve.cpp or windows/serve.cpp.

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "support/base64.h"
#include "support/wipe.h"

namespace decipher {

using PKey = std::shared_ptr<EVP_PKEY>;

inline constexpr std::string_view kDecryptionError = "crypto/rsa: decryption error";

// The AES key, or nothing when the text does not decrypt under our key.
std::optional<std::string> Decrypt(EVP_PKEY* key, const std::string& text);

// Reads one request from `stream` and writes its answer.
template <typename Stream>
void Answer(Stream& stream, const PKey& key) {
  namespace http = boost::beast::http;
  boost::beast::flat_buffer buf;
  http::request<http::string_body> req;
  boost::system::error_code ec;
  http::read(stream, buf, req, ec);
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
  http::write(stream, res, ec);
  support::WipeString(res.body());
}

// The threads that answer one connection each, so that a slow client does
// not hold up the next one. Those that have finished are joined as the next
// one starts; Stop joins the rest.
class Workers {
 public:
  Workers() = default;
  ~Workers() { Stop(std::chrono::milliseconds::zero(), [] {}); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `serve` on a thread of its own; false when none could be started.
  bool Start(std::function<void()> serve);
  // Gives the threads up to `grace` to finish by themselves, then calls
  // `cut`, which must end whatever they still wait for, and joins them all.
  void Stop(std::chrono::milliseconds grace, const std::function<void()>& cut);

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };

  std::mutex mu_;
  std::condition_variable idle_;
  std::list<Worker> workers_;
};

// Serves `pipe` (\\.\pipe\NAME) until SIGINT or SIGTERM (on Windows: Ctrl-C
// or Ctrl-Break); the exit status of the program.
int Serve(const std::string& pipe, const PKey& key);

}  // namespace decipher

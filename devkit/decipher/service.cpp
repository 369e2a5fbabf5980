#include "decipher/service.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <system_error>

namespace decipher {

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

bool Workers::Start(std::function<void()> serve) {
  std::lock_guard lock(mu_);
  // A finished thread may still be returning: the join waits for that only.
  workers_.remove_if([](Worker& w) {
    if (!w.done) return false;
    w.thread.join();
    return true;
  });
  Worker& w = workers_.emplace_back();
  try {
    w.thread = std::thread([this, &w, serve = std::move(serve)] {
      serve();
      std::lock_guard lock(mu_);
      w.done = true;
      idle_.notify_all();
    });
  } catch (const std::system_error&) {
    workers_.pop_back();
    return false;
  }
  return true;
}

void Workers::Stop(std::chrono::milliseconds grace, const std::function<void()>& cut) {
  {
    std::unique_lock lock(mu_);
    idle_.wait_for(lock, grace, [&] { return std::ranges::all_of(workers_, &Worker::done); });
  }
  cut();
  // No thread starts any more: the list changes no longer but for `done`.
  for (Worker& w : workers_) w.thread.join();
  workers_.clear();
}

}  // namespace decipher

#pragma once
// Runs a function on a thread with the 1 MiB stack Windows gives a thread,
// so that a recursion the input controls shows up as a crash here too.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace testkit {

inline void RunOnSmallStack(const std::function<void()>& fn, std::size_t bytes = std::size_t{1} << 20) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Instrumented frames are several times larger than the product's own.
  bytes *= 8;
#endif
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t t;
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  const int rc = pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("pthread_create failed");
  pthread_join(t, nullptr);
}

}  // namespace testkit

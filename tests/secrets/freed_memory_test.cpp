// Secrets must not survive in memory the process gives back: every block
// freed through operator delete while a test watches is scanned for a marker
// that only the secret holds.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database/database.h"
#include "protocol/http/raw.h"
#include "tests/support/memory_streams.h"

namespace {

// A text no other data in the process holds (built at run time, so it is not
// in the binary either).
std::string MakeMarker() { return std::string("WIPE") + "me-5b0c1e2d9a7f4e31b6c8d0a2f4e6b8c1dd"; }

std::atomic<bool> watching{false};
std::atomic<int> leaks{0};
char markerBytes[64];
std::size_t markerLen = 0;

void Scan(void* p) {
  if (!p || !watching.load(std::memory_order_relaxed)) return;
  const std::size_t n = malloc_usable_size(p);
  if (n >= markerLen && memmem(p, n, markerBytes, markerLen) != nullptr) leaks.fetch_add(1);
}

// Watches the frees of one scope.
class FreedBlocks {
 public:
  explicit FreedBlocks(const std::string& marker) {
    std::memcpy(markerBytes, marker.data(), marker.size());
    markerLen = marker.size();
    leaks = 0;
    watching = true;
  }
  ~FreedBlocks() { watching = false; }
  int WithMarker() const { return leaks.load(); }
};

std::string KeyBase64() {
  // The decipher service answers with the key as Base64; the marker stands
  // in for it (Base64 characters only).
  return MakeMarker();
}

}  // namespace

// Allocation is replaced too, so that both halves use malloc (sanitizers
// check that they match).
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }

void operator delete(void* p) noexcept {
  Scan(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Scan(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  Scan(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Scan(p);
  std::free(p);
}

namespace {

TEST(FreedMemory, DecipherAnswerIsWipedOnTheClientPath) {
  const std::string key = KeyBase64();
  struct Case {
    const char* name;
    std::string wire;
    std::size_t step;
  } cases[] = {
      {"content length, CR LF", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(key.size()) + "\r\n\r\n" + key, 0},
      // Bare line feeds make the reader rewrite the head with the body behind it.
      {"bare LF head", "HTTP/1.1 200 OK\nContent-Length: " + std::to_string(key.size()) + "\n\n" + key, 0},
      {"chunked, in pieces", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" + key.substr(0, 5) +
                                 "\r\n" + fmt::format("{:x}", key.size() - 5) + "\r\n" + key.substr(5) + "\r\n0\r\n\r\n",
       3},
      {"until the end, in pieces", "HTTP/1.1 200 OK\r\n\r\n" + key, 7},
  };
  for (auto& c : cases) {
    testkit::StringReader reader(c.wire, c.step);
    {
      FreedBlocks freed(key);
      auto got = protocol::http::ReadResponse(reader);
      ASSERT_TRUE(got) << c.name;
      auto resp = std::move(*got).Complete();
      ASSERT_TRUE(resp && resp->Body) << c.name;
      EXPECT_EQ(*resp->Body, key) << c.name;
      // The caller wipes the one copy it was given, as the key's user does.
      std::memset(resp->Body->data(), 0, resp->Body->size());
      resp.value().Body.reset();
      EXPECT_EQ(freed.WithMarker(), 0) << c.name << ": a freed block still held the key";
    }
  }
}

TEST(FreedMemory, DriverKeepsNoCopyOfThePassword) {
  const std::string password = MakeMarker();
  services::ConnectionSettings settings{"postgres", "127.0.0.1", "1", "u", password, "db"};
  {
    FreedBlocks freed(password);
    {
      auto driver = database::New();
      // Nothing listens on port 1: both attempts fail quickly.
      (void)driver->Open(settings);
    }
    EXPECT_EQ(freed.WithMarker(), 0) << "the driver freed a copy of the password unwiped";
  }
  std::memset(settings.Password.data(), 0, settings.Password.size());
}

}  // namespace

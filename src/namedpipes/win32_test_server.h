#pragma once
// Server ends of Windows named pipes for the pipe client tests: every test
// gets pipes of its own name, and instances are made and handled by the
// test itself, so that it controls exactly when the pipe is free or busy.

#include <windows.h>

#include <atomic>
#include <string>

#include <fmt/format.h>
#include <fmt/xchar.h>
#include <gtest/gtest.h>

#include "namedpipes/win32.h"

namespace namedpipes::testing {

class TestPipe {
 public:
  // `type`: PIPE_TYPE_BYTE or PIPE_TYPE_MESSAGE.
  explicit TestPipe(DWORD type = PIPE_TYPE_BYTE) : type_(type) {
    static std::atomic<int> n{0};
    name_ = fmt::format("tw-win32-test-{}-{}", ::GetCurrentProcessId(), n++);
    path_ = R"(\\.\pipe\)" + name_;
    wpath_ = *Widen(path_);
  }

  const std::string& path() const { return path_; }
  const std::wstring& wpath() const { return wpath_; }

  // A new listening instance; its server handle is synchronous.
  HANDLE Instance() const {
    HANDLE h = ::CreateNamedPipeW(
        wpath_.c_str(), PIPE_ACCESS_DUPLEX,
        type_ | (type_ == PIPE_TYPE_MESSAGE ? PIPE_READMODE_MESSAGE : PIPE_READMODE_BYTE) |
            PIPE_WAIT,
        PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << SystemMessage(::GetLastError());
    return h;
  }

 private:
  DWORD type_;
  std::string name_;
  std::string path_;
  std::wstring wpath_;
};

// Owns one handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& o) noexcept {
    reset();
    h_ = std::exchange(o.h_, INVALID_HANDLE_VALUE);
    return *this;
  }
  HANDLE get() const { return h_; }
  void reset() {
    if (h_ != INVALID_HANDLE_VALUE && h_ != nullptr) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Blocking reads and writes on a server handle.
inline std::string ServerRead(HANDLE h, std::size_t max = 4096, DWORD* err = nullptr) {
  std::string buf(max, '\0');
  DWORD n = 0;
  BOOL ok = ::ReadFile(h, buf.data(), static_cast<DWORD>(max), &n, nullptr);
  if (err) *err = ok ? 0 : ::GetLastError();
  buf.resize(ok ? n : 0);
  return buf;
}

inline void ServerWrite(HANDLE h, std::string_view data) {
  DWORD n = 0;
  ASSERT_TRUE(::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr))
      << SystemMessage(::GetLastError());
  ASSERT_EQ(n, data.size());
}

}  // namespace namedpipes::testing

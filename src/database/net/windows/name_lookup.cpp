#include "database/net/name_lookup.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>

namespace database {
namespace {

using Clock = std::chrono::steady_clock;

// What the system works on, until it is done with it.
struct Request {
  std::wstring name;
  ADDRINFOEXW hints{};
  ADDRINFOEXW* result = nullptr;
  OVERLAPPED overlapped{};
  HANDLE cancel = nullptr;
};

bool IsAddress(const std::string& host) {
  unsigned char addr[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

std::wstring Wide(const std::string& s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

void Free(Request* r) {
  if (r->result) ::FreeAddrInfoExW(r->result);
  if (r->overlapped.hEvent) ::CloseHandle(r->overlapped.hEvent);
  delete r;
}

DWORD MillisUntil(Clock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  if (left <= 0) return 0;
  return left >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
}

}  // namespace

bool LookedUpWithin(const std::string& host, Clock::time_point deadline) {
  if (host.empty() || IsAddress(host)) return true;
  // Winsock answers nothing before it is started; the client libraries
  // start it again themselves, which only counts up.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return true;
  auto* r = new Request;
  r->name = Wide(host);
  r->hints.ai_family = AF_UNSPEC;
  r->hints.ai_socktype = SOCK_STREAM;
  r->overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!r->overlapped.hEvent) {
    Free(r);
    return true;
  }
  const int rc = ::GetAddrInfoExW(r->name.c_str(), nullptr, NS_ALL, nullptr, &r->hints, &r->result, nullptr,
                                  &r->overlapped, nullptr, &r->cancel);
  if (rc != WSA_IO_PENDING) {
    // Answered at once, or no asynchronous look-up here (before Windows 8):
    // the library looks the name up itself.
    Free(r);
    return true;
  }
  if (::WaitForSingleObject(r->overlapped.hEvent, MillisUntil(deadline)) == WAIT_OBJECT_0) {
    Free(r);
    return true;
  }
  // Asked to stop where the system can (GetAddrInfoExCancel, Windows 8 and
  // later); its answer may still be written into the request, which stays
  // for it (this process lives for one request).
  using Cancel = INT(WSAAPI*)(LPHANDLE);
  if (const HMODULE ws2 = ::GetModuleHandleW(L"ws2_32.dll")) {
    if (auto cancel = reinterpret_cast<Cancel>(reinterpret_cast<void*>(::GetProcAddress(ws2, "GetAddrInfoExCancel")))) {
      (void)cancel(&r->cancel);
    }
  }
  return false;
}

}  // namespace database

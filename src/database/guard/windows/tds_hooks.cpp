#include "database/guard/tds_hooks.h"

#include <winsock2.h>

#include "database/guard/wire_guard.h"

namespace {

int WSAAPI TdsRecv(SOCKET s, char* buf, int len, int flags) {
  return static_cast<int>(database::guard::Recv(
      database::WireGuard::Reads::kTdsPrelogin, s, buf, static_cast<std::size_t>(len), flags, (flags & MSG_PEEK) != 0,
      [](std::uintptr_t sock, void* b, std::size_t n, int f) {
        return static_cast<long>(::recv(static_cast<SOCKET>(sock), static_cast<char*>(b), static_cast<int>(n), f));
      }));
}

}  // namespace

extern "C" {
// FreeTDS's archive calls Winsock's recv through this pointer in place of
// its import pointer, __imp_recv.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the renamed import asks for
int(WSAAPI* __imp_tw_tds_recv)(SOCKET, char*, int, int) = TdsRecv;
}

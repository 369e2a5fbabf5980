#pragma once
// Waiting on one client library socket (poll on POSIX, WSAPoll on Windows:
// posix/poll.cpp, windows/poll.cpp), with the events named here.

#include <string>

#include "database/net/socket.h"

namespace database {

// What a wait is for and what it found (several may be set).
enum PollEvent : short {
  kPollIn = 1,      // readable (or closed)
  kPollOut = 2,     // writable
  kPollUrgent = 4,  // urgent data; Windows reports none
  kPollHangUp = 8,  // found only: the peer closed
  kPollError = 16,  // found only: the socket failed
};

struct PollFd {
  SocketHandle socket = 0;
  short events = 0;   // PollEvent bits to wait for
  short revents = 0;  // PollEvent bits found
};

inline PollFd PollFor(SocketHandle s, short events) { return PollFd{s, events, 0}; }

// One socket's wait: the count of ready sockets (1), 0 on a time-out, or
// -1. A negative timeout waits without end.
int PollOne(PollFd& p, int timeoutMs);

// After PollOne returned -1: whether only a signal interrupted the wait.
bool PollInterrupted();

// After PollOne returned -1: the failure, "poll: reason".
std::string PollFailure();

}  // namespace database

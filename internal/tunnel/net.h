// Plain socket steps of the tunnels: listening, connecting with a way to give
// up, and exact reads and writes on blocking sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "errs/error.h"
#include "sysx/fd.h"

namespace tunnel::net {

// The end of stream before any byte of an exact read ("EOF"), and one in the
// middle of it ("unexpected EOF").
extern const errs::Error errEOF;
extern const errs::Error errUnexpectedEOF;
// A connect given up because the stop descriptor became readable.
extern const errs::Error errStopped;

// Listens for TCP on host:port (host a name or an address literal), close on
// exec and non-blocking. With loopbackOnly, an address that is not loopback is
// refused with tunnel::errNotLoopback.
errs::Result<sysx::UniqueFd> listenTCP(const std::string& host, int64_t port, bool loopbackOnly);

// Connects to host:port, trying each resolved address in turn. The connect
// waits with no time limit, but gives up with errStopped as soon as stopFd is
// readable. The returned socket is blocking.
errs::Result<sysx::UniqueFd> connectTCP(const std::string& host, int64_t port, int stopFd);

// Reads exactly n bytes, nothing more.
errs::Result<> readFull(int fd, void* buf, size_t n);
// Writes all n bytes (no SIGPIPE).
errs::Result<> writeAll(int fd, const void* buf, size_t n);

// The port a bound socket listens on.
int localPort(int fd);

}  // namespace tunnel::net

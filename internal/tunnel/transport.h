// What a tunnel needs of an SSH connection.
//
// Every relayed connection is pumped by the SSH connection's own thread: the
// tunnel hands over a connected local socket and the transport copies bytes
// between it and an SSH channel with back-pressure both ways, passing a
// half-close on, until both directions have ended, an error, or the transport
// is closed. The tunnel never touches the SSH session itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "errs/error.h"
#include "sysx/fd.h"

namespace tunnel {

// Where a relay reports. Counters count bytes actually delivered; they may be
// null. `done` runs exactly once, on the transport's thread, after the local
// socket and the channel are both closed: with no error when both directions
// ended normally (or the relay was closed), else with the failure. When Dial or
// Relay returns a failure no byte was relayed; `done` may or may not have run
// (at most once), and callers must accept either.
//
// `preface` is written to the local socket first, once the channel is open and
// before any byte that comes from the channel; it is not counted. (The SOCKS5
// front puts its success reply here, so that a server that speaks first cannot
// overtake it.) A failure to write it ends the relay like any write failure.
//
// Ending a relay from outside: shutting the local socket down both ways
// (shutdown(fd, SHUT_RDWR) on a descriptor of the same socket, from any thread)
// ends the relay promptly even while neither side has anything to send. The
// pump therefore keeps watching the local socket for POLLHUP/POLLERR, which is
// also what it sees when the local peer resets; either ends the relay and closes
// the channel.
struct RelayHooks {
  std::atomic<int64_t>* toLocal = nullptr;  // written to the local socket
  std::atomic<int64_t>* toFar = nullptr;    // written to the SSH channel
  std::function<void(std::optional<errs::Error>)> done;
  std::string preface;  // written to the local socket before the channel's bytes
};

// A connection that arrived at the SSH server's forwarded port.
class Incoming {
 public:
  virtual ~Incoming() = default;  // an unrelayed channel is closed
  // The address of the client that connected to the server's port, as the
  // server reported it ("host:port").
  virtual std::string Origin() const = 0;
  // Pumps between the channel and `local` (connected by the caller).
  virtual errs::Result<> Relay(sysx::UniqueFd local, RelayHooks hooks) = 0;
};

// The server's side of a remote forward ("tcpip-forward").
class Listener {
 public:
  virtual ~Listener() = default;  // cancels the forward if still open
  // Blocks until a connection arrives, the listener is closed (a failure), or
  // the SSH connection is gone (a failure).
  virtual errs::Result<std::unique_ptr<Incoming>> Accept() = 0;
  // Cancels the forward and wakes a blocked Accept. Safe from any thread.
  virtual void Close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Opens a "direct-tcpip" channel to addr ("host:port"; network is "tcp") and,
  // once it is open, relays it with `local`. Returns after the channel opened
  // (the relay then runs on) or failed to open (local is closed).
  virtual errs::Result<> Dial(const std::string& network, const std::string& addr, sysx::UniqueFd local,
                              RelayHooks hooks) = 0;
  // Asks the SSH server to listen at addr ("host:port").
  virtual errs::Result<std::unique_ptr<Listener>> Listen(const std::string& network, const std::string& addr) = 0;
  // Calls fn once the connection under the transport has ended, by itself
  // (the server went away, the session was ended) or closed, with why; at
  // once when it has ended already. It runs on whatever thread ends the
  // connection and must not block. Every fn has returned before a listener on
  // the connection fails with its end, so that a caller's own word for the
  // end comes first. A transport that never ends by itself may never call it.
  virtual void OnEnd(std::function<void(const errs::Error&)> fn) {}
};

// The connection that carries a tunnel; closing it ends every relay on it.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual void Close() = 0;
};

}  // namespace tunnel

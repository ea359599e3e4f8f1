// Port forwards over one SSH connection.
//
// A Tunnel accepts connections (on a local TCP listener for "local" and
// "dynamic" tunnels, on the SSH server's forwarded port for "remote" ones) and
// hands each to the transport, which relays it on the SSH connection's own
// thread. The blocking steps (the SOCKS5 exchange, the plain TCP connect of a
// remote tunnel) run on a task of their own per connection and are cut short by
// Stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "errs/error.h"
#include "sysx/fd.h"
#include "tunnel/transport.h"

namespace tunnel {

// The kinds of tunnel, as the vault names them.
inline constexpr const char* kindLocal = "local";
inline constexpr const char* kindRemote = "remote";
inline constexpr const char* kindDynamic = "dynamic";

// The parameters of one tunnel.
struct Spec {
  std::string Kind;        // "local", "remote" or "dynamic"
  int64_t LocalPort = 0;   // local, dynamic: port on this machine; remote: port on the SSH server
  std::string RemoteHost;  // destination (local and remote)
  int64_t RemotePort = 0;  // destination port (local and remote)
  std::string BindAddr;    // where local and dynamic tunnels listen; "127.0.0.1" when empty

  // BindAddr (else "127.0.0.1") joined with LocalPort.
  std::string localAddr() const;
  // RemoteHost joined with RemotePort.
  std::string remoteAddr() const;
  // One line for the user: "127.0.0.1:8080 → db:5432", "remote :9000 → ...",
  // "socks5 127.0.0.1:1080".
  std::string Describe() const;
};

// "host:port", with the host in square brackets when it contains a colon.
std::string joinHostPort(const std::string& host, int64_t port);

// Live counters of a tunnel.
struct Counters {
  int64_t active = 0;  // connections in hand now
  int64_t total = 0;   // connections accepted since the start
  int64_t in = 0;      // bytes written to the accepted connections
  int64_t out = 0;     // bytes written to the far-side connections
};

// A dynamic tunnel asked to listen on an address that is not loopback.
extern const errs::Error errNotLoopback;

class Tunnel {
 public:
  ~Tunnel();  // stops the tunnel
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  const Spec& spec() const;
  // Stops accepting, ends every connection of the tunnel and returns once all
  // of its tasks have ended, except a connection whose far side the transport
  // is still opening: that call may wait long on the SSH server, so it is not
  // waited for; its connection is already shut, and it ends with the call (or
  // when the transport is closed). A relay that the transport started just
  // before its open returned is in that case too, and ends a moment after
  // Stop. Idempotent.
  void Stop();
  // The failure that ended the tunnel by itself, if any: its accept loop
  // failed, or the connection under it ended ("SSH connection lost: %w"; a
  // local or dynamic tunnel then stops listening).
  std::optional<errs::Error> Err() const;
  // Why the far side of the latest connection could not be opened through
  // the transport (the SSH server refused the channel, say); none once a
  // later one could, and for remote tunnels.
  std::optional<errs::Error> LastRefusal() const;
  Counters Stats() const;

  struct State;

 private:
  friend errs::Result<std::unique_ptr<Tunnel>> Start(std::shared_ptr<Transport>, const Spec&);
  Tunnel(std::shared_ptr<State> st, std::shared_ptr<Transport> transport);
  std::shared_ptr<State> st_;
  std::shared_ptr<Transport> transport_;
};

// Starts a tunnel over the transport: listens, then accepts in the background.
// Failures: "unknown tunnel kind %q", "listen: %w".
errs::Result<std::unique_ptr<Tunnel>> Start(std::shared_ptr<Transport> transport, const Spec& spec);

namespace detail {
// What the accept loop does about a failed accept(2) with this errno.
enum class AcceptStep { retry, backOff, fail };
AcceptStep acceptStep(int err);
// Called with the errno of every accept failure that the loop retries (tests).
extern std::atomic<void (*)(int)> onAcceptRetry;
}  // namespace detail

}  // namespace tunnel

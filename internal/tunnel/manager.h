// The running tunnels by ID, each with the SSH connection that carries it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "errs/error.h"
#include "tunnel/transport.h"
#include "tunnel/tunnel.h"

namespace tunnel {

// What a dial callback gives: the transport and the connection that carries
// it (usually the same SSH client twice).
struct Connection {
  std::shared_ptr<Transport> transport;
  std::shared_ptr<Closer> conn;
};

using DialFunc = std::function<errs::Result<Connection>()>;

// What Status reports for one ID.
struct TunnelStatus {
  bool running = false;
  int64_t active = 0, total = 0, in = 0, out = 0;
  std::optional<errs::Error> err{};  // the failure that ended a tunnel by itself
  // A running tunnel whose latest connection could not be carried: why.
  std::optional<errs::Error> refused{};
  bool starting = false;  // a Start of the ID is under way (dialling)
};

class Manager {
 public:
  Manager() = default;
  ~Manager();  // stops every tunnel
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the tunnel under id unless it is already running. The dial callback
  // is called at most once, outside the lock. A tunnel that ended by itself is
  // replaced on a new connection. Until it returns, Status says that the ID
  // is starting.
  errs::Result<> Start(const std::string& id, const DialFunc& dial, const Spec& spec);
  // Stops the tunnel and closes its connection: "tunnel %q is not running".
  errs::Result<> Stop(const std::string& id);
  void StopAll();
  TunnelStatus Status(const std::string& id) const;

 private:
  struct Entry {
    std::unique_ptr<Tunnel> tun;
    std::shared_ptr<Closer> conn;
  };
  static void shut(Entry& e);

  mutable std::mutex mu_;
  std::map<std::string, Entry> running_;
  std::map<std::string, int> starting_;  // starts under way, by ID
};

std::unique_ptr<Manager> NewManager();

}  // namespace tunnel

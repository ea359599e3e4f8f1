/*
 * Keeps the running tunnels in a map keyed by ID, each paired with the connection that carries it,
 * all under one mutex. Start counts itself in starting_ for its whole run and replaces a tunnel
 * that has ended with an error. It dials and starts without holding the lock, then checks the map
 * again so that a racing start that registered first is kept. Stop and StopAll remove entries
 * under the lock and shut them after releasing it. Status reads both maps under the lock.
 */
#include "tunnel/manager.h"

#include <vector>

namespace tunnel {

Manager::~Manager() { StopAll(); }

std::unique_ptr<Manager> NewManager() { return std::make_unique<Manager>(); }

// Stops the tunnel before closing its connection. Either member may be empty and is then skipped.
void Manager::shut(Entry& e) {
  if (e.tun) e.tun->Stop();
  if (e.conn) e.conn->Close();
}

errs::Result<> Manager::Start(const std::string& id, const DialFunc& dial, const Spec& spec) {
  {
    std::lock_guard l(mu_);
    // A count rather than a set, so that two overlapping starts of one ID keep Status reporting
    // starting until the last of them returns.
    ++starting_[id];
  }
  // The destructor undoes the increment on every return path and erases the key once the count
  // reaches zero.
  struct Started {
    Manager& m;
    const std::string& id;
    ~Started() {
      std::lock_guard l(m.mu_);
      if (auto it = m.starting_.find(id); it != m.starting_.end() && --it->second == 0) m.starting_.erase(it);
    }
  } started{*this, id};
  {
    std::unique_lock l(mu_);
    auto it = running_.find(id);
    if (it != running_.end()) {
      // A live tunnel with no error is left alone, and no dial happens.
      if (!it->second.tun->Err()) return {};
      Entry failed = std::move(it->second);
      running_.erase(it);
      // Unlocking before shut means stopping the failed tunnel does not hold mu_.
      l.unlock();
      shut(failed);
    }
  }
  auto c = dial();
  if (!c) return errs::Fail(c.error());
  auto tun = tunnel::Start(c->transport, spec);
  if (!tun) {
    // The transport never reached a tunnel, so its connection is closed here.
    if (c->conn) c->conn->Close();
    return errs::Fail(tun.error());
  }
  Entry e{std::move(*tun), c->conn};
  std::lock_guard l(mu_);
  // Another Start of this ID may have registered while this one dialled. That one is kept, this
  // one is shut, and the call still succeeds.
  if (running_.count(id)) {
    shut(e);  // a concurrent start won
    return {};
  }
  running_.emplace(id, std::move(e));
  return {};
}

errs::Result<> Manager::Stop(const std::string& id) {
  Entry e;
  {
    std::lock_guard l(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return errs::Fail(errs::Errorf("tunnel {} is not running", errs::Quote(id)));
    e = std::move(it->second);
    running_.erase(it);
  }
  shut(e);
  return {};
}

void Manager::StopAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard l(mu_);
    // The IDs are copied so that Stop can take the lock itself. An ID removed in the meantime
    // makes Stop fail, which is ignored.
    for (const auto& [id, e] : running_) ids.push_back(id);
  }
  for (const auto& id : ids) (void)Stop(id);
}

TunnelStatus Manager::Status(const std::string& id) const {
  std::lock_guard l(mu_);
  const bool starting = starting_.contains(id);
  auto it = running_.find(id);
  // An unknown ID reports zero counters, and only the starting flag.
  if (it == running_.end()) return {.starting = starting};
  auto s = it->second.tun->Stats();
  auto err = it->second.tun->Err();
  std::optional<errs::Error> refused;
  // A refusal is reported only for a tunnel that has not failed.
  if (!err) refused = it->second.tun->LastRefusal();
  return TunnelStatus{!err.has_value(), s.active, s.total, s.in, s.out, err, refused, starting};
}

}  // namespace tunnel

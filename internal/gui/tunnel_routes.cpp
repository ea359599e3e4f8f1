// Port-forwarding tunnels: saved definitions added and deleted, and a saved
// tunnel started and stopped in the tunnel manager. Toggling never saves the
// vault; a run lives only in the manager.
#include <cstdint>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gui/app/ids.h"
#include "gui/features.h"
#include "gui/transport/jsonio.h"
#include "sshx/sshx.h"

namespace gui {

namespace {

// The body of "POST /api/tunnels".
struct tunnelForm {
  std::string name, host, kind;
  int64_t localPort = 0;
  std::string remoteHost;
  int64_t remotePort = 0;
  template <class F>
  void jsonFields(F& f) {
    f("name", name);
    f("host", host);
    f("kind", kind);
    f("local_port", localPort);
    f("remote_host", remoteHost);
    f("remote_port", remotePort);
  }
};

// The saved tunnel with that ID; the last one should several share it.
std::optional<model::Tunnel> savedTunnel(const model::Vault& v, const std::string& id) {
  for (auto it = v.Tunnels.rbegin(); it != v.Tunnels.rend(); ++it)
    if (it->ID == id) return *it;
  return std::nullopt;
}

errs::Result<> addTunnel(App::Held& h, const tunnelForm& form) {
  if (auto host = h.store().Host(form.host); !host) return refuse(Refusal::invalid, host.error().Text());
  if (form.localPort < 1 || form.localPort > 65535)
    return refuse(Refusal::invalid, "Local port must be between 1 and 65535.");
  if (form.kind != model::tunnelDynamic && (form.remoteHost.empty() || form.remotePort <= 0))
    return refuse(Refusal::invalid, "A local or remote tunnel needs a destination host and port.");
  auto& tunnels = h.store().Vault().Tunnels;
  // Name and host reference are stored as sent; without a name the ID comes
  // from the host reference and the local port.
  model::Tunnel t;
  t.ID = uniqueTunnelID(form.name.empty() ? form.host + "-" + std::to_string(form.localPort) : form.name, tunnels);
  t.Name = form.name;
  t.Host = form.host;
  t.Kind = form.kind;
  t.LocalPort = form.localPort;
  t.RemoteHost = form.remoteHost;
  t.RemotePort = form.remotePort;
  tunnels.push_back(std::move(t));
  return {};
}

// Starts the saved tunnel. The server mutex is taken only to build the
// target, never while dialling: a host that accepts TCP and never speaks SSH
// holds up this request alone (until the handshake's own time limit), not
// every other one. The new state document's text, or the refusal.
errs::Result<std::string> startTunnel(App& app, const std::string& id, const model::Tunnel& saved) {
  auto dial = [&]() -> errs::Result<tunnel::Connection> {
    // No host-key prompt: a host not yet in known_hosts is refused.
    auto target = app.hold([&](App::Held& h) { return h.target(saved.Host); });
    if (!target) return errs::Fail(target.error());
    auto client = sshx::Dial(target->target);
    if (!client) return errs::Fail(client.error());
    return tunnel::Connection{.transport = *client, .conn = *client};
  };
  if (auto started = app.tunnels().Start(id, dial, specOf(saved)); !started)
    return refuse(Refusal::unreachable, friendly(started.error()));
  // The definition may have gone (or changed) while the mutex was free: a run
  // is kept only for the tunnel that was asked for.
  return app.hold([&](App::Held& h) -> errs::Result<std::string> {
    auto now = savedTunnel(h.store().Vault(), id);
    if (now && store::SameTunnel(*now, saved)) return h.stateText();
    (void)app.tunnels().Stop(id);
    return refuse(Refusal::notFound, "No such tunnel.");
  });
}

// Starts of a tunnel under way. A toggle that comes while its tunnel is being
// started waits for that start and answers as it did, instead of logging in a
// second time and failing to listen on the port the first one took.
class StartsUnderWay {
 public:
  errs::Result<std::string> run(const std::string& id, const std::function<errs::Result<std::string>()>& start) {
    std::shared_ptr<Flight> f;
    bool first = false;
    {
      std::lock_guard l(mu_);
      auto& slot = flights_[id];
      if (!slot) {
        slot = std::make_shared<Flight>();
        first = true;
      }
      f = slot;
    }
    if (!first) {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return f->outcome.has_value(); });
      return *f->outcome;
    }
    std::optional<errs::Result<std::string>> outcome;
    try {
      outcome = start();
    } catch (...) {
      land(id, *f, errs::Fail(errs::Error("the tunnel did not start")));
      throw;
    }
    land(id, *f, *outcome);
    return std::move(*outcome);
  }

 private:
  struct Flight {
    std::optional<errs::Result<std::string>> outcome;
  };
  // Hands the outcome to those waiting; the next toggle starts afresh.
  void land(const std::string& id, Flight& f, errs::Result<std::string> outcome) {
    std::lock_guard l(mu_);
    f.outcome = std::move(outcome);
    flights_.erase(id);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace

void registerTunnelRoutes(Routes& routes, App& app) {
  routes.handle("POST /api/tunnels", [&app](Reply& w, Request& r) {
    tunnelForm form;
    if (!readJSON(w, r, form)) return;
    writeState(w, app.edit([&](App::Held& h) { return addTunnel(h, form); }));
  });

  // Any run registered under the ID is stopped first, a failed one included:
  // nothing else would ever close its SSH connection. Deleting a tunnel that
  // is not there still answers the state.
  routes.handle("DELETE /api/tunnels/{id}", [&app](Reply& w, Request& r) {
    const std::string id = r.pathValue("id");
    writeState(w, app.edit([&](App::Held& h) -> errs::Result<> {
      (void)app.tunnels().Stop(id);
      auto& tunnels = h.store().Vault().Tunnels;
      if (auto it = std::ranges::find(tunnels, id, &model::Tunnel::ID); it != tunnels.end()) tunnels.erase(it);
      return {};
    }));
  });

  // Running: stopped (from the manager's registry alone, saved or not).
  // Otherwise the saved tunnel is started; a run that ended by itself is
  // replaced on a new SSH connection.
  routes.handle("POST /api/tunnels/{id}/toggle", [&app, starts = std::make_shared<StartsUnderWay>()](Reply& w, Request& r) {
    const std::string id = r.pathValue("id");
    std::optional<model::Tunnel> saved;
    auto stopped = app.hold([&](App::Held& h) -> errs::Result<std::string> {
      if (app.tunnels().Status(id).running) {
        if (auto stop = app.tunnels().Stop(id); !stop) return errs::Fail(stop.error());
        return h.stateText();
      }
      saved = savedTunnel(h.store().Vault(), id);
      if (!saved) return refuse(Refusal::notFound, "No such tunnel.");
      return std::string();  // answered once it has started, with the mutex free
    });
    writeState(w, saved ? starts->run(id, [&] { return startTunnel(app, id, *saved); }) : stopped);
  });
}

}  // namespace gui

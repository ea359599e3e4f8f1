// One folder listed, on this machine or on a host over SFTP
// ("GET /api/files/{id}").
#include <memory>
#include <string>
#include <vector>

#include "fsx/fsx.h"
#include "fsx/remote.h"
#include "gui/app/json.h"
#include "gui/features.h"
#include "gui/transport/jsonio.h"
#include "sshx/sshx.h"

namespace gui {

namespace {

void writeListing(Reply& w, const std::string& path, const std::vector<fsx::Entry>& entries) {
  json out = json::object();
  out["path"] = path;
  out["entries"] = json::array();
  for (const auto& e : entries) out["entries"].push_back(e);
  writeJSON(w, 200, out);
}

// Here the {id} plays no part and the server mutex is not taken.
void listLocal(Reply& w, std::string path) {
  fsx::Local local;
  if (path.empty()) path = local.Home().value_or("");
  auto entries = local.ReadDir(path);
  if (!entries) return writeRefusal(w, Refusal::invalid, entries.error().Text());
  writeListing(w, path, *entries);
}

void listRemote(App& app, Reply& w, const std::string& ref, std::string path) {
  auto target = app.hold([&](App::Held& h) { return h.target(ref); });
  if (!target) return writeRefusal(w, Refusal::unreachable, friendly(target.error()));
  // No host-key prompt: a host not yet in known_hosts is refused.
  auto client = sshx::Dial(target->target);
  if (!client) return writeRefusal(w, Refusal::unreachable, friendly(client.error()));
  auto remote = fsx::NewRemote(target->resolved.Host.Title(), *client);
  if (!remote) {
    (*client)->Close();
    return writeRefusal(w, Refusal::unreachable, remote.error().Text());
  }
  if (path.empty()) path = (*remote)->Home().value_or("");
  auto entries = (*remote)->ReadDir(path);
  // The SFTP client goes before the connection.
  (void)(*remote)->Close();
  (*client)->Close();
  if (!entries) return writeRefusal(w, Refusal::invalid, entries.error().Text());
  writeListing(w, path, *entries);
}

}  // namespace

void registerFileRoutes(Routes& routes, App& app) {
  routes.handle("GET /api/files/{id}", [&app](Reply& w, Request& r) {
    if (r.query("side") == "local") return listLocal(w, r.query("path"));
    listRemote(app, w, r.pathValue("id"), r.query("path"));
  });
}

}  // namespace gui

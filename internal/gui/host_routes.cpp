// Editing hosts, their own login identities, saved passwords and groups.
#include <algorithm>
#include <optional>
#include <string>

#include "errs/utf8.h"
#include "gui/app/ids.h"
#include "gui/features.h"
#include "gui/transport/jsonio.h"

namespace gui {

namespace {

// The body of "POST /api/hosts" and "PUT /api/hosts/{id}". A member left
// out (or null) is absent: a new host takes it as empty, an edited one keeps
// what it has, so that an editor sends only what its user changed. An
// editor also names the ID of the host it shows ("host_id", see editedHost).
struct hostForm {
  std::string id;
  std::optional<std::string> address, label, user;
  std::optional<int64_t> port;
  std::optional<std::string> group, tags, jump, startup, keyPath, hostID;

  template <class F>
  void jsonFields(F& f) {
    f("id", id);
    f("address", address);
    f("label", label);
    f("user", user);
    f("port", port);
    f("group", group);
    f("tags", tags);
    f("jump", jump);
    f("startup", startup);
    f("key_path", keyPath);
    f("host_id", hostID);
  }
};

// The body of "POST /api/hosts/{id}/password": an empty password removes it.
struct passwordForm {
  std::string password;
  std::optional<std::string> hostID;
  template <class F>
  void jsonFields(F& f) {
    f("password", password);
    f("host_id", hostID);
  }
};

// The body of "POST /api/groups".
struct groupForm {
  std::string name, parent;
  template <class F>
  void jsonFields(F& f) {
    f("name", name);
    f("parent", parent);
  }
};

constexpr std::string_view usernameRequired = "a username is required";

bool blank(std::string_view s) { return errs::utf8::TrimSpace(s).empty(); }

int64_t orDefault(int64_t port) { return port == 0 ? 22 : port; }

// The tags of the editor's text; none (no "tags" key in the vault) when empty.
model::List<std::string> tagList(std::string_view text) {
  auto tags = splitTags(text);
  if (tags.empty()) return std::nullopt;
  return tags;
}

// The ID of a host's own identity.
std::string ownIdentity(const std::string& hostID) { return "id_" + hostID; }

model::Identity* firstIdentity(model::Vault& v, std::string_view id) {
  auto it = std::find_if(v.Identities.begin(), v.Identities.end(), [&](const auto& i) { return i.ID == id; });
  return it == v.Identities.end() ? nullptr : &*it;
}

// Puts the identity in place of the first record with its ID, or at the end.
void putIdentity(model::Vault& v, model::Identity identity) {
  if (auto* existing = firstIdentity(v, identity.ID))
    *existing = std::move(identity);
  else
    v.Identities.push_back(std::move(identity));
}

// The host a request edits: the one the path's reference names (its ID,
// else its label or address). A body that names the host's ID as well (an
// editor does) is for that host alone: when the host with that ID is gone,
// another one found by its label or address is not it, and the host is not
// found, so that no change meant for one host lands on another.
errs::Result<model::Host> editedHost(const store::Store& st, std::string_view ref,
                                     const std::optional<std::string>& hostID) {
  auto found = st.Host(ref);
  if (!found) return refuse(Refusal::notFound, found.error().Text());
  if (hostID && found->ID != *hostID)
    return refuse(Refusal::notFound, errs::Errorf("host {}: {}", errs::Quote(ref), store::ErrNotFound).Text());
  return found;
}

// The jump host that a host takes from its group chain: empty when it takes
// none, or when the chain does not resolve.
std::string inheritedJump(const store::Store& st, model::Host host) {
  host.Jump.clear();
  auto resolved = st.Resolve(host);
  return resolved ? resolved->Jump : std::string();
}

// The port goes to the host's first ssh endpoint; one is added when it has none.
void setPort(model::Host& host, int64_t port) {
  auto& endpoints = host.Endpoint ? *host.Endpoint : host.Endpoint.emplace();
  for (auto& e : endpoints)
    if (e.Type == model::protocolSSH) {
      e.Port = orDefault(port);
      return;
    }
  endpoints.push_back({.Type = std::string(model::protocolSSH), .Port = orDefault(port)});
}

// Brings the host's own identity in line with the editor's user and key
// path. Both empty: the host keeps whatever identity it refers to. Refused
// when a new own identity would have no user; nothing has changed then.
errs::Result<> updateIdentity(store::Store& st, model::Host& host, const std::string& user,
                              const std::string& keyPath) {
  if (user.empty() && keyPath.empty()) return {};
  auto own = ownIdentity(host.ID);
  auto& v = st.Vault();
  if (host.Identity == own) {
    if (auto* mine = firstIdentity(v, own)) {
      mine->Username = user;
      mine->KeyPath = keyPath;
      return {};
    }
  }
  model::Identity made{.ID = own, .Username = user, .KeyPath = keyPath};
  // A password saved for a shared identity keeps working for this host.
  if (!host.Identity.empty())
    if (auto shared = st.Identity(host.Identity)) made.PasswordRef = shared->PasswordRef;
  if (user.empty()) return refuse(Refusal::invalid, std::string(usernameRequired));
  putIdentity(v, std::move(made));
  host.Identity = own;
  return {};
}

void postHost(App& app, Reply& w, Request& r) {
  hostForm form;
  if (!readJSON(w, r, form)) return;
  const auto text = [](const std::optional<std::string>& member) { return member.value_or(std::string()); };
  const auto address = text(form.address), user = text(form.user), keyPath = text(form.keyPath);
  if (blank(address)) return writeRefusal(w, Refusal::invalid, "Address is required.");
  if (auto refused = hostIDRefusal(form.id); !refused.empty()) return writeRefusal(w, Refusal::invalid, refused);
  writeState(w, app.edit([&](App::Held& h) -> errs::Result<> {
    auto& v = h.store().Vault();
    model::Host host{.ID = form.id.empty() ? uniqueHostID(address, v.Hosts) : form.id,
                     .Address = address,
                     .Label = text(form.label),
                     .Group = text(form.group),
                     .Tags = tagList(text(form.tags)),
                     .Endpoint = std::vector<model::Endpoint>{{.Type = std::string(model::protocolSSH),
                                                               .Port = orDefault(form.port.value_or(0))}},
                     .Jump = text(form.jump),
                     .StartupSnippet = text(form.startup)};
    std::optional<model::Identity> mine;
    if (!user.empty() || !keyPath.empty()) {
      mine = model::Identity{.ID = ownIdentity(host.ID), .Username = user, .KeyPath = keyPath};
      host.Identity = mine->ID;
    }
    // A taken ID is refused before anything else changes.
    if (auto added = h.store().AddHost(std::move(host)); !added) return refuse(Refusal::conflict, added.error().Text());
    if (mine) putIdentity(v, std::move(*mine));
    return {};
  }));
}

void putHost(App& app, Reply& w, Request& r) {
  hostForm form;
  if (!readJSON(w, r, form)) return;
  writeState(w, app.edit([&](App::Held& h) -> errs::Result<> {
    auto found = editedHost(h.store(), r.pathValue("id"), form.hostID);
    if (!found) return errs::Fail(found.error());
    model::Host host = std::move(*found);
    // Only the members sent change anything. A resolved setting sent with
    // the value the state document shows for it was not changed: it keeps
    // its stored form, so a host that inherits its user, key or jump host
    // keeps inheriting them. A host that does not resolve is shown, and
    // compared, with what it stores itself.
    const auto shown = shownHost(h.store(), host).edited();
    if (form.address) host.Address = *form.address;
    if (form.label) host.Label = *form.label;
    if (form.group) host.Group = *form.group;
    // A jump host chosen that the host would take from its group anyway is
    // not pinned on it: the host goes on taking its group's.
    if (form.jump && *form.jump != shown.jump)
      host.Jump = *form.jump == inheritedJump(h.store(), host) ? std::string() : *form.jump;
    if (form.startup) host.StartupSnippet = *form.startup;
    if (form.tags) host.Tags = tagList(*form.tags);
    if (form.port && *form.port != shown.port) setPort(host, *form.port);
    // A user or key path sent alone goes with the other as shown, so that a
    // host given an identity of its own keeps the key (or user) it had.
    if (form.user || form.keyPath) {
      const auto user = form.user.value_or(shown.user), keyPath = form.keyPath.value_or(shown.keyPath);
      if (user != shown.user || keyPath != shown.keyPath)
        if (auto updated = updateIdentity(h.store(), host, user, keyPath); !updated) return updated;
    }
    return h.store().UpdateHost(std::move(host));
  }));
}

void deleteHost(App& app, Reply& w, Request& r) {
  writeState(w, app.edit([&](App::Held& h) -> errs::Result<> {
    // By ID only: labels and addresses do not name a host here.
    if (auto removed = h.store().RemoveHost(r.pathValue("id")); !removed)
      return refuse(Refusal::notFound, removed.error().Text());
    return {};
  }));
}

// The password belongs to the host's effective identity, so it applies to
// every host that resolves to that identity.
void postPassword(App& app, Reply& w, Request& r) {
  passwordForm form;
  if (!readJSON(w, r, form)) return;
  writeState(w, app.edit([&](App::Held& h) -> errs::Result<> {
    auto found = editedHost(h.store(), r.pathValue("id"), form.hostID);
    if (!found) return errs::Fail(found.error());
    auto resolved = h.store().Resolve(*found);
    if (!resolved || resolved->Identity.ID.empty())
      return refuse(Refusal::invalid, "Give the host a user before setting a password.");
    if (!h.secrets().Exists() && !h.hasPassphrase()) return refuse(Refusal::locked, "Set a master passphrase first.");
    const std::string identity = resolved->Identity.ID;
    std::string ref = "pw_" + identity;
    if (form.password.empty()) {
      // A password that was never stored is no failure; a secrets file that
      // does not open is, and nothing changes.
      if (auto removed = h.secrets().Delete(ref); !removed && !errs::Is(removed.error(), secret::ErrNotFound))
        return removed;
      ref.clear();
    } else if (auto stored = h.secrets().Set(ref, form.password); !stored) {
      return stored;
    }
    for (auto& i : h.store().Vault().Identities)
      if (i.ID == identity) i.PasswordRef = ref;
    // The secrets file first: a vault that then fails to save still finds
    // the secret next time.
    if (auto saved = h.secrets().Save(); !saved) return saved;
    h.secretsOpened();
    return {};
  }));
}

void postGroup(App& app, Reply& w, Request& r) {
  groupForm form;
  if (!readJSON(w, r, form)) return;
  std::string name(errs::utf8::TrimSpace(form.name));
  if (name.empty()) return writeRefusal(w, Refusal::invalid, "Give the group a name.");
  writeState(w, app.edit([&](App::Held& h) -> errs::Result<> {
    auto& groups = h.store().Vault().Groups;
    auto id = slug(name, "group");
    if (std::any_of(groups.begin(), groups.end(), [&](const auto& g) { return g.ID == id; }))
      return refuse(Refusal::conflict, "A group called " + id + " already exists.");
    groups.push_back({.ID = id, .Name = name, .Parent = form.parent});
    return {};
  }));
}

}  // namespace

void registerHostRoutes(Routes& routes, App& app) {
  routes.handle("POST /api/hosts", [&app](Reply& w, Request& r) { postHost(app, w, r); });
  routes.handle("PUT /api/hosts/{id}", [&app](Reply& w, Request& r) { putHost(app, w, r); });
  routes.handle("DELETE /api/hosts/{id}", [&app](Reply& w, Request& r) { deleteHost(app, w, r); });
  routes.handle("POST /api/hosts/{id}/password", [&app](Reply& w, Request& r) { postPassword(app, w, r); });
  routes.handle("POST /api/groups", [&app](Reply& w, Request& r) { postGroup(app, w, r); });
}

}  // namespace gui

// The state document: the vault as the page sees it, with every host
// resolved through its group chain, each tunnel's live counters and the lock
// flags.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app/app.h"

namespace gui {

namespace {

struct hostView {
  std::string id{}, label{}, address{};
  int64_t port = 0;
  std::string user{}, group{};
  std::vector<std::string> tags{};
  std::string jump{}, keyPath{};
  bool password = false;
  std::string startup{}, auth{}, problem{};
  std::optional<HostSettings> own{};

  template <class F>
  void jsonFields(F& f) {
    f("id", id);
    f("label", label);
    f("address", address);
    f("port", port);
    f("user", user);
    f("group", group);
    f("tags", tags);
    f("jump", jump);
    f("key_path", keyPath);
    f("password", password);
    f("startup", startup);
    f("auth", auth);
    f("problem", problem, omitEmpty);
    f("own", own, omitEmpty);
  }
};

struct groupView {
  std::string id, name, parent;

  template <class F>
  void jsonFields(F& f) {
    f("id", id);
    f("name", name);
    f("parent", parent);
  }
};

struct snippetView {
  std::string id, name, command;
  std::vector<std::string> tags, hosts;

  template <class F>
  void jsonFields(F& f) {
    f("id", id);
    f("name", name);
    f("command", command);
    f("tags", tags);
    f("hosts", hosts);
  }
};

struct tunnelView {
  std::string id, name, host, kind;
  int64_t localPort = 0;
  std::string remoteHost;
  int64_t remotePort = 0;
  std::string describe;
  bool running = false;
  int64_t active = 0, total = 0, in = 0, out = 0;
  bool starting = false;
  std::string problem;

  template <class F>
  void jsonFields(F& f) {
    f("id", id);
    f("name", name);
    f("host", host);
    f("kind", kind);
    f("local_port", localPort);
    f("remote_host", remoteHost);
    f("remote_port", remotePort);
    f("describe", describe);
    f("running", running);
    f("active", active);
    f("total", total);
    f("in", in);
    f("out", out);
    f("starting", starting, omitEmpty);
    f("problem", problem, omitEmpty);
  }
};

// What keeps a tunnel from carrying anything, for the page: why a run ended
// by itself, or why the latest connection of one that runs was not carried
// (mostly the host's refusal: "administratively prohibited" from a server
// that forwards nothing, "connect failed" for a destination it cannot
// reach); empty when nothing does.
std::string tunnelProblem(const tunnel::TunnelStatus& st) {
  if (st.err) return st.err->Text();
  if (!st.refused) return {};
  constexpr std::string_view rejected = "ssh: rejected: ";
  const std::string& why = st.refused->Text();
  if (why.starts_with(rejected)) return "Refused by the host: " + why.substr(rejected.size());
  return "Not carried: " + why;
}

struct stateView {
  std::vector<hostView> hosts;
  std::vector<groupView> groups;
  std::vector<snippetView> snippets;
  std::vector<tunnelView> tunnels;
  bool locked = false, vaultLocked = false, encrypted = false, secretsFile = false, keychain = false;
  std::string theme, vault, home;

  template <class F>
  void jsonFields(F& f) {
    f("hosts", hosts);
    f("groups", groups);
    f("snippets", snippets);
    f("tunnels", tunnels);
    f("locked", locked);
    f("vault_locked", vaultLocked);
    f("encrypted", encrypted);
    f("secrets_file", secretsFile);
    f("keychain", keychain);
    f("theme", theme);
    f("vault", vault);
    f("home", home);
  }
};

hostView viewOf(const store::Store& st, const store::Index& index, const model::Host& h) {
  auto shown = shownHost(st, h, &index);
  hostView v{.id = h.ID,
             .label = h.Label,
             .address = h.Address,
             .port = shown.effective.port,
             .user = std::move(shown.effective.user),
             .group = h.Group,
             .tags = model::Items(h.Tags),
             .jump = std::move(shown.effective.jump),
             .keyPath = std::move(shown.effective.keyPath),
             .password = shown.password,
             .startup = h.StartupSnippet,
             .problem = std::move(shown.problem),
             .own = std::move(shown.own)};
  if (!shown.resolved)
    v.auth = std::string("!");  // (a char* assignment trips a false -Wrestrict of g++ 12)
  else
    v.auth = !v.keyPath.empty() ? "key" : v.password ? "password" : v.user.empty() ? "no user" : "agent";
  return v;
}

// What a host that does not resolve stores itself.
HostSettings ownSettings(const store::Store& st, const model::Host& h) {
  HostSettings own{.port = store::endpointPort(h, model::protocolSSH), .jump = h.Jump};
  if (own.port == 0) own.port = 22;
  if (!h.Identity.empty())
    if (auto identity = st.Identity(h.Identity)) {
      own.user = identity->Username;
      own.keyPath = identity->KeyPath;
    }
  return own;
}

}  // namespace

ShownHost shownHost(const store::Store& st, const model::Host& h, const store::Index* index) {
  auto r = st.Resolve(h, index);
  if (!r) return {.problem = r.error().Text(), .own = ownSettings(st, h)};
  return {.resolved = true,
          .effective = {.port = r->Port, .user = r->Identity.Username, .keyPath = r->Identity.KeyPath, .jump = r->Jump},
          .password = !r->Identity.PasswordRef.empty()};
}

// The spec of a saved tunnel: its kind, ports and destination; listening on
// the loopback address.
tunnel::Spec specOf(const model::Tunnel& t) {
  return tunnel::Spec{
      .Kind = t.Kind, .LocalPort = t.LocalPort, .RemoteHost = t.RemoteHost, .RemotePort = t.RemotePort, .BindAddr = {}};
}

std::string App::Held::stateText() {
  stateView s;
  // Trying to unlock may open the vault and replace the store, so nothing of
  // the vault is read before it.
  s.locked = tryUnlock();
  s.vaultLocked = app_.lock_.vaultSealed();
  s.encrypted = store::IsEncrypted(app_.vaultPath_);
  // Whether the master passphrase is still to be chosen (no secrets file
  // yet), and whether it can be remembered (a keychain is at hand).
  s.secretsFile = secrets().Exists();
  s.keychain = app_.keyringBackend() != nullptr;
  s.vault = app_.vaultPath_;
  // The home folder, which the page shows as "~" in paths; empty when the
  // environment names none.
  if (const char* home = std::getenv("HOME")) s.home = home;
  const store::Store& st = store();
  const model::Vault& v = st.Vault();
  s.theme = v.UI.Theme;

  s.groups.reserve(v.Groups.size());
  for (const auto& g : v.Groups) s.groups.push_back({g.ID, g.Name.empty() ? g.ID : g.Name, g.Parent});
  s.snippets.reserve(v.Snippets.size());
  for (const auto& sn : v.Snippets)
    s.snippets.push_back({sn.ID, sn.Name, sn.Command, model::Items(sn.Tags), model::Items(sn.Hosts)});
  s.hosts.reserve(v.Hosts.size());
  const store::Index index(v);
  for (const auto& h : v.Hosts) s.hosts.push_back(viewOf(st, index, h));
  s.tunnels.reserve(v.Tunnels.size());
  for (const auto& t : v.Tunnels) {
    auto status = app_.tunnels_->Status(t.ID);
    s.tunnels.push_back({.id = t.ID,
                         .name = t.Name,
                         .host = t.Host,
                         .kind = t.Kind,
                         .localPort = t.LocalPort,
                         .remoteHost = t.RemoteHost,
                         .remotePort = t.RemotePort,
                         .describe = specOf(t).Describe(),
                         .running = status.running,
                         .active = status.active,
                         .total = status.total,
                         .in = status.in,
                         .out = status.out,
                         .starting = status.starting,
                         .problem = tunnelProblem(status)});
  }
  return toJSONText(s);
}

bool App::Held::tryUnlock() {
  Lock& lock = app_.lock_;
  if (lock.vaultSealed() && lock.keychainRead(app_.remembered()) == Lock::Step::openVault) {
    if (openVault(lock.trying())) lock.vaultOpened();
    else lock.vaultRefused();
  }
  const bool exists = secrets().Exists();
  if (lock.triesSecrets(exists)) {
    // Loading the secrets file asks for the passphrase at hand, else the
    // keychain's, and runs the slow derivation.
    if (secrets().Refs()) lock.secretsOpened();
    else lock.secretsRefused();
  }
  return lock.locked(exists);
}

errs::Result<> App::Held::openVault(const std::string& passphrase) {
  auto key = atrest::Open(store::KeyPath(app_.vaultPath_), passphrase);
  if (!key) return errs::Fail(key.error());
  auto loaded = store::LoadWith(app_.vaultPath_, *key);
  if (!loaded) return errs::Fail(loaded.error());
  if (auto r = app_.history_.SetKey(*key); !r)
    return errs::Fail(errs::Errorf("vault opened, but the command history did not: {}", r.error()));
  if (auto r = app_.sessions_.SetKey(*key); !r)
    return errs::Fail(errs::Errorf("vault opened, but the session log did not: {}", r.error()));
  app_.store_ = std::make_shared<store::Store>(std::move(*loaded));
  app_.vaultKey_ = *key;
  return {};
}

}  // namespace gui

// The application state: the one owner of the open vault, the secrets file,
// the lock model (gui::Lock: the cached master passphrase and what is open),
// the vault's data key, the keychain item, the command history, the session
// log, the running tunnels and the open terminals.
//
// Locking. One mutex, the server mutex, guards the vault store, the secrets
// store, the lock model, the data key and the keychain item;
// they are reachable only through App::Held, which exists only while the
// mutex is held (App::hold, App::edit). Handlers decode their request body
// before they take it, and never dial, run a command on a host or pump a
// terminal while they hold it (starting a tunnel dials with it released); the
// key derivations, the keychain's `security` runs and a tunnel's stop do run
// under it. The history, the session log and the tunnel manager have locks of
// their own; where one of those is taken while the server mutex is held, the
// server mutex comes first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "atrest/atrest.h"
#include "errs/error.h"
#include "gui/app/json.h"
#include "gui/app/lock.h"
#include "gui/app/refusal.h"
#include "journal/history.h"
#include "journal/sessionlog.h"
#include "keyring/keyring.h"
#include "secret/secret.h"
#include "sshx/sshx.h"
#include "store/store.h"
#include "tunnel/manager.h"

namespace gui {

// The fixed failure of the passphrase callback: no passphrase at hand.
extern const errs::Error errLocked;  // "locked"

// A saved host made ready to dial: its target and its resolution (whose
// environment an SSH terminal hands to the shell).
struct HostTarget {
  sshx::Target target;
  store::Resolved resolved;
};

// The most jump hosts in one chain.
inline constexpr int maxJumpHops = 8;

// The text a user sees for a connection failure.
std::string friendly(const errs::Error& err);

// The settings of a host that an editor shows beside the host's own fields:
// its SSH port, user, key path and jump host.
struct HostSettings {
  int64_t port = 0;
  std::string user{}, keyPath{}, jump{};

  template <class F>
  void jsonFields(F& f) {
    f("port", port);
    f("user", user);
    f("key_path", keyPath);
    f("jump", jump);
  }
};

// A host's resolved settings as the state document shows them: the
// effective port, user, key path and jump host, or port 0 and empty texts
// when the host does not resolve. Then problem holds the failure's text and
// own what the host stores itself: the port of its ssh endpoint (22 without
// one), the user and key path of the identity it names, its jump host.
struct ShownHost {
  bool resolved = false;
  HostSettings effective{};
  bool password = false;
  std::string problem{};
  std::optional<HostSettings> own{};

  // What an editor shows and changes: the effective settings, or the host's
  // own where they cannot be resolved.
  const HostSettings& edited() const { return own ? *own : effective; }
};
ShownHost shownHost(const store::Store& st, const model::Host& h, const store::Index* index = nullptr);

// What the tunnel manager runs for a saved tunnel: its kind, ports and
// destination, listening on the loopback address.
tunnel::Spec specOf(const model::Tunnel& t);

class App {
 public:
  App(std::string vaultPath, std::string secretsPath, store::Store vault, bool vaultLocked);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  class Held;

  // Runs f with the server mutex held and returns what it returns.
  template <class F>
  decltype(auto) hold(F&& f);

  // A vault edit: with the mutex held, change validates and changes the
  // vault in memory (or refuses, leaving it as it was); then the vault is
  // saved. The new state document's text, or the change's refusal, or the
  // save's failure; after a failed save the change stays in memory for the
  // next save.
  errs::Result<std::string> edit(const std::function<errs::Result<>(Held&)>& change);

  const std::string& vaultPath() const { return vaultPath_; }
  journal::History& history() { return history_; }
  journal::SessionLog& sessions() { return sessions_; }
  tunnel::Manager& tunnels() { return *tunnels_; }

  // An open terminal, registered for as long as its handler keeps it; the
  // handler drops its socket when the ending function is called.
  class Terminal {
   public:
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

   private:
    friend class App;
    Terminal(App& app, std::uint64_t id) : app_(app), id_(id) {}
    App& app_;
    std::uint64_t id_;
  };
  // Registers a terminal; none once the application is shutting down.
  std::unique_ptr<Terminal> openTerminal(std::function<void()> end);

  // Ends every open terminal (waiting up to 3 seconds for their handlers to
  // finish, so their session-log records are written) and stops every
  // tunnel. Terminals opened afterwards are refused.
  void shutdown();

 private:
  friend class Held;
  errs::Result<std::string> askPassphrase(bool create);
  keyring::Backend* keyringBackend();
  std::optional<std::string> remembered();

  const std::string vaultPath_;
  const std::string secretsPath_;
  std::unique_ptr<tunnel::Manager> tunnels_;
  journal::History history_;
  journal::SessionLog sessions_;

  std::mutex mu_;  // the server mutex: guards everything below
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<secret::Store> secrets_;
  Lock lock_;
  atrest::KeyPtr vaultKey_;
  // The keychain item of the master passphrase, looked up once; null inside:
  // no keychain.
  std::optional<std::unique_ptr<keyring::Backend>> ring_;

  std::mutex termMu_;  // guards the registry of open terminals
  std::condition_variable termCv_;
  std::map<std::uint64_t, std::function<void()>> terminals_;
  std::uint64_t nextTerminal_ = 0;
  bool closing_ = false;
};

// The state behind the server mutex, reachable only while it is held.
class App::Held {
 public:
  store::Store& store() { return *app_.store_; }
  secret::Store& secrets() { return *app_.secrets_; }
  const std::string& vaultPath() const { return app_.vaultPath_; }

  // A master passphrase is cached: a new secrets file can be made with it.
  bool hasPassphrase() const { return app_.lock_.hasPassphrase(); }
  // The secrets file has just been read or written with the passphrase at
  // hand: it no longer needs unlocking.
  void secretsOpened() { (void)app_.lock_.secretsOpened(); }

  // The state document (state.cpp) as the JSON text of a reply. Building it
  // first runs tryUnlock, so it may open the vault and the secrets file.
  std::string stateText();
  // The same document as a json value.
  json state() { return json::parse(stateText()); }
  // What every state document does first: while the vault is sealed, reads
  // the keychain's passphrase and opens the vault with it unless that value
  // already failed; then tries the passphrase at hand on a secrets file that
  // is closed, unless it was refused since the last unlock request. Whether
  // something still needs the master passphrase: the vault is sealed, or the
  // secrets file exists and is not open.
  bool tryUnlock();
  // Unlocking with the master passphrase (unlock.cpp): the new state
  // document's text, or a refusal (wrongPassphrase; failed when the sealed
  // vault does not open for another reason).
  errs::Result<std::string> unlock(const std::string& passphrase, bool remember);

  // The dial request of the host that ref names (an ID, else a label or
  // address), with its jump chain and saved password.
  errs::Result<HostTarget> target(std::string_view ref);
  // The same for a host at the given depth of a jump chain (0: the host the
  // user asked for).
  errs::Result<HostTarget> targetFor(const model::Host& host, int depth);

 private:
  friend class App;
  explicit Held(App& app) : app_(app) {}
  // Opens the sealed vault with the passphrase: key file, sealed vault,
  // history, session log; replaces the placeholder only when all succeed.
  // The lock model is told by the caller.
  errs::Result<> openVault(const std::string& passphrase);
  App& app_;
};

template <class F>
decltype(auto) App::hold(F&& f) {
  std::lock_guard lock(mu_);
  Held held(*this);
  return std::forward<F>(f)(held);
}

}  // namespace gui

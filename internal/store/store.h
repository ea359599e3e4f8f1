// The open vault: where it lives, loading (plain or sealed), change stamping,
// saving, lookups by reference and host resolution through group chains.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atrest/atrest.h"
#include "errs/error.h"
#include "model/model.h"

namespace store {

// Fixed failures, tested by identity.
extern const errs::Error ErrEncrypted;  // "vault is encrypted"
extern const errs::Error ErrNotFound;   // "not found", wrapped with the reference
extern const errs::Error ErrExists;     // "already exists", wrapped with the ID

inline constexpr int64_t currentVersion = 1;
// A plain vault file larger than this is refused.
inline constexpr size_t maxVaultBytes = 64 << 20;
// Tombstones older than this are dropped at the next save.
inline constexpr int64_t tombstoneTTL = 90 * model::Time::day;
// A group chain holds at most this many groups.
inline constexpr int maxGroupDepth = 32;

// Gives the current time; the platform's clock unless a test sets another.
using Clock = std::function<model::Time()>;

// The effective settings of one host (see Store::Resolve).
struct Resolved {
  model::Host Host;                        // the host as given
  int64_t Port = 0;                        // effective SSH port
  model::Identity Identity;                // effective identity; empty when none is named
  std::string Jump;                        // effective jump host reference, not looked up
  std::map<std::string, std::string> Env;  // effective environment
};

// QUILLOT_VAULT when set and not empty, else <config folder>/quillot/vault.yaml.
errs::Result<std::string> DefaultPath();
// The path with the extension of its last element replaced by ext.
std::string replaceExt(std::string_view path, std::string_view ext);
std::string KeyPath(std::string_view path);  // the key file: .key
std::string EncPath(std::string_view path);  // the sealed vault: .enc
// True when the vault's key file can be stat'ed.
bool IsEncrypted(std::string_view path);

// Groups and identities by reference, for resolving many hosts against one
// vault that does not change meanwhile (the state document lists them all).
// Finds exactly the records that Store::group and Store::Identity find by
// scanning the lists. Refers into the vault: rebuild it after any edit.
class Index {
 public:
  explicit Index(const model::Vault& v);
  const model::Group* group(std::string_view ref) const;
  const model::Identity* identity(std::string_view id) const;

 private:
  const model::Vault& v_;
  // The first record of each ID (and, for groups, of each name).
  std::unordered_map<std::string_view, std::size_t> groupByID_, groupByName_, identityByID_;
};

class Store {
 public:
  // Stamps and writes the vault: sealed with the key when there is one,
  // else plain through a temporary file forced to disk before the rename.
  errs::Result<> Save();

  // The document, for editing in place before Save.
  model::Vault& Vault() { return vault_; }
  const model::Vault& Vault() const { return vault_; }
  std::vector<model::Host>& Hosts() { return vault_.Hosts; }

  // Lookups answer copies. A host is found by ID first, then by label or
  // address; an empty reference finds nothing.
  errs::Result<model::Host> Host(std::string_view ref) const;
  errs::Result<> AddHost(model::Host h);
  errs::Result<> UpdateHost(model::Host h);
  errs::Result<> RemoveHost(std::string_view id);
  errs::Result<model::Identity> Identity(std::string_view id) const;
  errs::Result<model::Snippet> Snippet(std::string_view ref) const;

  // The host's effective port, identity, jump host and environment through
  // its group chain. With an index of the current vault, groups and
  // identities are found through it instead of by scanning.
  errs::Result<Resolved> Resolve(const model::Host& h, const Index* index = nullptr) const;

  const std::string& path() const { return path_; }
  const atrest::KeyPtr& key() const { return key_; }

  // Replaces the clock (tests).
  void setClock(Clock c) { now_ = std::move(c); }

  // Internal steps, public for tests.
  void stampChanges();
  errs::Result<std::vector<model::Group>> groupChain(std::string_view ref) const;
  const model::Group* group(std::string_view ref) const;
  const model::Vault& baseline() const { return loaded_; }

 private:
  friend errs::Result<Store> LoadWith(const std::string& path, atrest::KeyPtr key);
  friend Store Empty(const std::string& path);
  Store(std::string path, atrest::KeyPtr key);
  errs::Result<> writePlain(const std::string& text) const;

  std::string path_;
  model::Vault vault_;
  model::Vault loaded_;
  Clock now_;
  atrest::KeyPtr key_;
};

// Loads the vault at path: the sealed vault with the key, else the plain one.
// Without a key, a present key file fails with ErrEncrypted. A missing file
// gives an empty vault of version 1.
errs::Result<Store> LoadWith(const std::string& path, atrest::KeyPtr key);
// Loads the vault at the start of a run; temporary copies that an
// interrupted save left beside it go first (RemoveSaveLeftovers).
errs::Result<Store> Load(const std::string& path);
// Removes what a plain save that never finished leaves in the vault's
// folder: regular files named ".vault-<number>.yaml", each a full plain copy
// of the vault. Nothing else is touched; failures are ignored.
void RemoveSaveLeftovers(const std::string& path);
// An empty vault of version 1 that reads nothing: the placeholder while the
// vault is sealed.
Store Empty(const std::string& path);

// The baseline copy: the vault written as text and read back.
model::Vault cloneVault(const model::Vault& v);

// Per-kind stamping and comparison ignoring UpdatedAt.
bool SameHost(const model::Host& a, const model::Host& b);
bool SameGroup(const model::Group& a, const model::Group& b);
bool SameIdentity(const model::Identity& a, const model::Identity& b);
bool SameSnippet(const model::Snippet& a, const model::Snippet& b);
bool SameTunnel(const model::Tunnel& a, const model::Tunnel& b);
void stampHosts(model::Vault& cur, const model::Vault& base, const model::Time& t);
void stampGroups(model::Vault& cur, const model::Vault& base, const model::Time& t);
void stampIdentities(model::Vault& cur, const model::Vault& base, const model::Time& t);
void stampSnippets(model::Vault& cur, const model::Vault& base, const model::Time& t);
void stampTunnels(model::Vault& cur, const model::Vault& base, const model::Time& t);

// "identity %q: not found", wrapping ErrNotFound.
errs::Error identityNotFound(std::string_view id);

// The port of the host's first endpoint of that protocol, or 0.
int64_t endpointPort(const model::Host& h, std::string_view protocol);

}  // namespace store

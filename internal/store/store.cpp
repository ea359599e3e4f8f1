/*
 * Implements the Store life cycle: finding the vault path, loading it plain or sealed with a key,
 * saving, and lookups over the vault's lists. LoadWith reads and parses the text, then keeps
 * loaded_ as a round-tripped copy that acts as the baseline. Save refuses a keyless write when a
 * key file exists, stamps changes against the baseline, writes sealed or through a temporary file,
 * and only then refreshes the baseline. Plaintext buffers are zeroed after use, and Load first
 * clears temporary files left by interrupted plain saves.
 */
#include "store/store.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "sysx/files.h"

namespace store {

// Sentinels: callers test for them with errs::Is rather than by comparing text.
const errs::Error ErrEncrypted = errs::Error::Sentinel("vault is encrypted");
const errs::Error ErrNotFound = errs::Error::Sentinel("not found");
const errs::Error ErrExists = errs::Error::Sentinel("already exists");

namespace {

// The user's configuration folder as the platform names it.
errs::Result<std::string> userConfigDir() {
#ifdef __APPLE__
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return errs::Fail(errs::Error("$HOME is not defined"));
  return std::string(home) + "/Library/Application Support";
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    // A relative value is an error; it does not fall back to HOME.
    if (xdg[0] != '/') return errs::Fail(errs::Error("path in $XDG_CONFIG_HOME is relative"));
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0')
    return errs::Fail(errs::Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return std::string(home) + "/.config";
#endif
}

// A vault named like its own key file or sealed vault would overwrite or be
// taken for one of them.
errs::Result<> checkPath(const std::string& path) {
  // For example "vault.key" has KeyPath "vault.key" and "vault.enc" has EncPath "vault.enc"; both
  // are refused.
  if (KeyPath(path) == path || EncPath(path) == path)
    return errs::Fail(errs::Error(fmt::format(
        "vault path {} is also the path of its key file or sealed vault; give the vault file another extension",
        errs::Quote(path))));
  return {};
}

// Whether a file name is one a plain save writes first: ".vault-", a
// number as the save makes it (decimal, 32 bits, no leading zero), ".yaml".
bool isSaveTemp(std::string_view name) {
  constexpr std::string_view prefix = ".vault-", suffix = ".yaml";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // At most ten digits keeps n far below the uint64_t limit. ".vault-0.yaml" passes,
  // ".vault-007.yaml" fails, and ".vault-4294967296.yaml" fails the final bound.
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return false;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n <= UINT32_MAX;
}

}  // namespace

void RemoveSaveLeftovers(const std::string& path) {
  std::error_code ec;
  const std::string dir = sysx::ParentOf(path);
  // An empty parent means the current folder. An error opening or advancing the listing ends the
  // loop silently.
  for (std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!isSaveTemp(it->path().filename().string())) continue;
    struct stat st {};
    // lstat does not follow links, so only regular files are removed; links and folders with
    // matching names stay, and unlink's result is ignored.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(it->path().c_str());
  }
}

errs::Result<std::string> DefaultPath() {
  if (const char* env = std::getenv("QUILLOT_VAULT"); env != nullptr && *env != '\0') return std::string(env);
  auto dir = userConfigDir();
  if (!dir) return errs::Fail(dir.error());
  return *dir + "/quillot/vault.yaml";
}

// Only a dot after the last slash counts. "/a/vault.yaml" gives "/a/vault.key", "/a.b/vault" gives
// "/a.b/vault.key", and ".hidden" becomes ".key" because its dot is at the start.
std::string replaceExt(std::string_view path, std::string_view ext) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  std::string out(path);
  if (dot != std::string_view::npos && dot >= start) out.resize(dot);
  out += ext;
  return out;
}

std::string KeyPath(std::string_view path) { return replaceExt(path, ".key"); }
std::string EncPath(std::string_view path) { return replaceExt(path, ".enc"); }

bool IsEncrypted(std::string_view path) {
  struct stat st{};
  // Any successful stat counts, whatever kind of file is found.
  return ::stat(KeyPath(path).c_str(), &st) == 0;
}

Store::Store(std::string path, atrest::KeyPtr key)
    : path_(std::move(path)), now_([] { return model::Time::Now(); }), key_(std::move(key)) {
  vault_.Version = currentVersion;
}

Store Empty(const std::string& path) { return Store(path, nullptr); }

errs::Result<Store> Load(const std::string& path) {
  // Only Load clears leftovers; LoadWith alone leaves the folder as it is.
  RemoveSaveLeftovers(path);
  return LoadWith(path, nullptr);
}

errs::Result<Store> LoadWith(const std::string& path, atrest::KeyPtr key) {
  // The store is built first so that a missing file can return it as an empty vault that keeps the
  // path and key.
  Store s(path, key);
  if (auto r = checkPath(path); !r) return errs::Fail(r.error());
  if (!key && IsEncrypted(path)) return errs::Fail(ErrEncrypted);
  std::string text;
  if (key) {
    auto plain = key->OpenFile(EncPath(path), atrest::labelVault);
    if (!plain) {
      // A missing sealed file gives an empty vault that will be saved sealed with this key.
      if (errs::Is(plain.error(), std::errc::no_such_file_or_directory)) return s;
      return errs::Fail(errs::Errorf("read vault: {}", plain.error()));
    }
    text.assign(plain->begin(), plain->end());
    // The plaintext is zeroed once it has been copied into text.
    sodium_memzero(plain->data(), plain->size());
  } else {
    auto plain = sysx::ReadFile(path, maxVaultBytes);
    if (!plain) {
      if (errs::Is(plain.error(), std::errc::no_such_file_or_directory)) return s;
      return errs::Fail(errs::Errorf("read vault: {}", plain.error()));
    }
    text = std::move(*plain);
  }
  auto v = model::FromYAML(text, s.vault_);
  // The text is zeroed whether or not parsing succeeded, before any error is returned.
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  if (!v) return errs::Fail(errs::Errorf("parse vault: {}", v.error()));
  // Older versions are accepted; Save rewrites them as currentVersion.
  if (v->Version > currentVersion)
    return errs::Fail(errs::Error(
        fmt::format("vault version {} is newer than this build supports ({})", v->Version, currentVersion)));
  s.vault_ = std::move(*v);
  // The baseline is a text round trip, so it matches what a reload of the saved file would read.
  s.loaded_ = cloneVault(s.vault_);
  return s;
}

errs::Result<> Store::Save() {
  if (auto r = checkPath(path_); !r) return r;
  if (!key_ && IsEncrypted(path_)) return errs::Fail(ErrEncrypted);
  // The version and vault UpdatedAt are set on every save, even without edits.
  vault_.Version = currentVersion;
  vault_.UpdatedAt = now_().UTC();
  // Stamping happens before the write. If the write fails, the stamps and tombstones stay in
  // vault_ while loaded_ keeps the old baseline.
  stampChanges();
  if (auto r = sysx::MakeFolders(sysx::ParentOf(path_)); !r) return r;
  auto text = model::ToYAML(vault_);
  if (!text) return errs::Fail(text.error());
  if (key_) {
    auto r = key_->SealToFile(EncPath(path_), atrest::labelVault,
                              std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
    if (!r) return r;
  } else {
    if (auto r = writePlain(*text); !r) return r;
  }
  // The baseline advances only after the vault reached disk.
  loaded_ = cloneVault(vault_);
  return {};
}

// Writes the text to a new ".vault-*.yaml" beside the vault, forced to disk
// before it is renamed over the vault.
errs::Result<> Store::writePlain(const std::string& text) const {
  return sysx::ReplaceFile(path_, text, sysx::TempName::Random(".vault-", ".yaml"));
}

errs::Result<model::Host> Store::Host(std::string_view ref) const {
  if (!ref.empty()) {
    // Any ID match in the list beats a label or address match, even one earlier in the list.
    for (const auto& h : vault_.Hosts)
      if (h.ID == ref) return h;
    for (const auto& h : vault_.Hosts)
      if (h.Label == ref || h.Address == ref) return h;
  }
  return errs::Fail(errs::Errorf("host {}: {}", errs::Quote(ref), ErrNotFound));
}

errs::Result<> Store::AddHost(model::Host h) {
  // Only IDs are checked for duplicates; labels and addresses may repeat.
  for (const auto& x : vault_.Hosts)
    if (x.ID == h.ID) return errs::Fail(errs::Errorf("host {}: {}", errs::Quote(h.ID), ErrExists));
  vault_.Hosts.push_back(std::move(h));
  return {};
}

errs::Result<> Store::UpdateHost(model::Host h) {
  // The first host with that ID is replaced in place, so list order is kept.
  for (auto& x : vault_.Hosts)
    if (x.ID == h.ID) {
      x = std::move(h);
      return {};
    }
  return errs::Fail(errs::Errorf("host {}: {}", errs::Quote(h.ID), ErrNotFound));
}

errs::Result<> Store::RemoveHost(std::string_view id) {
  auto& hosts = vault_.Hosts;
  // Only the first host with that ID is removed.
  for (auto it = hosts.begin(); it != hosts.end(); ++it)
    if (it->ID == id) {
      hosts.erase(it);
      return {};
    }
  return errs::Fail(errs::Errorf("host {}: {}", errs::Quote(id), ErrNotFound));
}

errs::Error identityNotFound(std::string_view id) { return errs::Errorf("identity {}: {}", errs::Quote(id), ErrNotFound); }

errs::Result<model::Identity> Store::Identity(std::string_view id) const {
  // By ID only, and the first match wins.
  for (const auto& i : vault_.Identities)
    if (i.ID == id) return i;
  return errs::Fail(identityNotFound(id));
}

errs::Result<model::Snippet> Store::Snippet(std::string_view ref) const {
  for (const auto& s : vault_.Snippets)
    if (s.ID == ref || s.Name == ref) return s;
  return errs::Fail(errs::Errorf("snippet {}: {}", errs::Quote(ref), ErrNotFound));
}

model::Vault cloneVault(const model::Vault& v) {
  auto text = model::ToYAML(v);
  // Any failure, writing or reading back, yields a default Vault. As a baseline that makes the
  // next save stamp every record and bury none.
  if (!text) return {};
  auto back = model::FromYAML(*text);
  return back ? std::move(*back) : model::Vault{};
}

}  // namespace store

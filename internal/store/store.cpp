#include "store/store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "sysx/fd.h"
#include "sysx/files.h"

namespace store {

const errs::Error ErrEncrypted = errs::Error::sentinel("vault is encrypted");
const errs::Error ErrNotFound = errs::Error::sentinel("not found");
const errs::Error ErrExists = errs::Error::sentinel("already exists");

int (*syncFile)(int fd) = ::fsync;

namespace {

// The user's configuration folder as the platform names it.
errs::Result<std::string> userConfigDir() {
#ifdef __APPLE__
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return errs::fail(errs::Error("$HOME is not defined"));
  return std::string(home) + "/Library/Application Support";
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return errs::fail(errs::Error("path in $XDG_CONFIG_HOME is relative"));
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0')
    return errs::fail(errs::Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return std::string(home) + "/.config";
#endif
}

std::string folderOf(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// A vault named like its own key file or sealed vault would overwrite or be
// taken for one of them.
errs::Result<> checkPath(const std::string& path) {
  if (KeyPath(path) == path || EncPath(path) == path)
    return errs::fail(errs::Error(fmt::format(
        "vault path {} is also the path of its key file or sealed vault; give the vault file another extension",
        errs::quote(path))));
  return {};
}

}  // namespace

errs::Result<std::string> DefaultPath() {
  if (const char* env = std::getenv("QUILLOT_VAULT"); env != nullptr && *env != '\0') return std::string(env);
  auto dir = userConfigDir();
  if (!dir) return errs::fail(dir.error());
  return *dir + "/quillot/vault.yaml";
}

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
  return ::stat(KeyPath(path).c_str(), &st) == 0;
}

Store::Store(std::string path, atrest::KeyPtr key)
    : path_(std::move(path)), now_([] { return model::Time::now(); }), key_(std::move(key)) {
  vault_.Version = currentVersion;
}

Store Empty(const std::string& path) { return Store(path, nullptr); }

errs::Result<Store> Load(const std::string& path) { return LoadWith(path, nullptr); }

errs::Result<Store> LoadWith(const std::string& path, atrest::KeyPtr key) {
  Store s(path, key);
  if (auto r = checkPath(path); !r) return errs::fail(r.error());
  if (!key && IsEncrypted(path)) return errs::fail(ErrEncrypted);
  std::string text;
  if (key) {
    auto plain = key->OpenFile(EncPath(path), atrest::LabelVault);
    if (!plain) {
      if (errs::is(plain.error(), std::errc::no_such_file_or_directory)) return s;
      return errs::fail(errs::errorf("read vault: {}", plain.error()));
    }
    text.assign(plain->begin(), plain->end());
    sodium_memzero(plain->data(), plain->size());
  } else {
    const char* op = "open";
    if (int e = sysx::read_file(path, text, &op); e != 0) {
      if (e == ENOENT) return s;
      return errs::fail(errs::errorf("read vault: {}", errs::Error::from_errno(e, op, path)));
    }
  }
  auto v = model::FromYAML(text, s.vault_);
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  if (!v) return errs::fail(errs::errorf("parse vault: {}", v.error()));
  if (v->Version > currentVersion)
    return errs::fail(errs::Error(
        fmt::format("vault version {} is newer than this build supports ({})", v->Version, currentVersion)));
  s.vault_ = std::move(*v);
  s.loaded_ = cloneVault(s.vault_);
  return s;
}

errs::Result<> Store::Save() {
  if (auto r = checkPath(path_); !r) return r;
  if (!key_ && IsEncrypted(path_)) return errs::fail(ErrEncrypted);
  vault_.Version = currentVersion;
  vault_.UpdatedAt = now_().utc();
  stampChanges();
  std::string failed;
  if (int e = sysx::mkdir_all(folderOf(path_), 0700, &failed); e != 0)
    return errs::fail(errs::Error::from_errno(e, "mkdir", failed));
  auto text = model::ToYAML(vault_);
  if (!text) return errs::fail(text.error());
  if (key_) {
    auto r = key_->SealToFile(EncPath(path_), atrest::LabelVault,
                              std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
    if (!r) return r;
  } else {
    if (auto r = writePlain(*text); !r) return r;
  }
  loaded_ = cloneVault(vault_);
  return {};
}

// Writes the text to a new ".vault-*.yaml" beside the vault, forces it to
// disk and renames it over the vault; every exit removes the temporary file.
errs::Result<> Store::writePlain(const std::string& text) const {
  const std::string dir = folderOf(path_);
  std::string tmp;
  sysx::UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tmp = fmt::format("{}/.vault-{}.yaml", dir, randombytes_random());
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return errs::fail(errs::Error::from_errno(errno, "open", tmp));
  }
  if (!fd) return errs::fail(errs::Error::from_errno(EEXIST, "open", tmp));
  struct Cleanup {
    const std::string& name;
    ~Cleanup() { ::unlink(name.c_str()); }
  } cleanup{tmp};
  if (int e = sysx::write_all(fd.get(), text.data(), text.size()); e != 0)
    return errs::fail(errs::Error::from_errno(e, "write", tmp));
  if (syncFile(fd.get()) != 0) return errs::fail(errs::Error::from_errno(errno, "sync", tmp));
  if (::close(fd.release()) != 0) return errs::fail(errs::Error::from_errno(errno, "close", tmp));
  if (::chmod(tmp.c_str(), 0600) != 0) return errs::fail(errs::Error::from_errno(errno, "chmod", tmp));
  if (::rename(tmp.c_str(), path_.c_str()) != 0)
    return errs::fail(errs::Error::from_errno(errno, "rename", tmp + " " + path_));
  return {};
}

errs::Result<model::Host> Store::Host(std::string_view ref) const {
  if (!ref.empty()) {
    for (const auto& h : vault_.Hosts)
      if (h.ID == ref) return h;
    for (const auto& h : vault_.Hosts)
      if (h.Label == ref || h.Address == ref) return h;
  }
  return errs::fail(errs::errorf("host {}: {}", errs::quote(ref), ErrNotFound));
}

errs::Result<> Store::AddHost(model::Host h) {
  for (const auto& x : vault_.Hosts)
    if (x.ID == h.ID) return errs::fail(errs::errorf("host {}: {}", errs::quote(h.ID), ErrExists));
  vault_.Hosts.push_back(std::move(h));
  return {};
}

errs::Result<> Store::UpdateHost(model::Host h) {
  for (auto& x : vault_.Hosts)
    if (x.ID == h.ID) {
      x = std::move(h);
      return {};
    }
  return errs::fail(errs::errorf("host {}: {}", errs::quote(h.ID), ErrNotFound));
}

errs::Result<> Store::RemoveHost(std::string_view id) {
  auto& hosts = vault_.Hosts;
  for (auto it = hosts.begin(); it != hosts.end(); ++it)
    if (it->ID == id) {
      hosts.erase(it);
      return {};
    }
  return errs::fail(errs::errorf("host {}: {}", errs::quote(id), ErrNotFound));
}

errs::Result<model::Identity> Store::Identity(std::string_view id) const {
  for (const auto& i : vault_.Identities)
    if (i.ID == id) return i;
  return errs::fail(errs::errorf("identity {}: {}", errs::quote(id), ErrNotFound));
}

errs::Result<model::Snippet> Store::Snippet(std::string_view ref) const {
  for (const auto& s : vault_.Snippets)
    if (s.ID == ref || s.Name == ref) return s;
  return errs::fail(errs::errorf("snippet {}: {}", errs::quote(ref), ErrNotFound));
}

model::Vault cloneVault(const model::Vault& v) {
  auto text = model::ToYAML(v);
  if (!text) return {};
  auto back = model::FromYAML(*text);
  return back ? std::move(*back) : model::Vault{};
}

}  // namespace store

/*
 * Keeps named secrets in one passphrase-encrypted age file and loads it lazily. The first Get,
 * Set, Delete or Refs reads the file, asks for the passphrase through ask_, and decrypts and
 * parses the file into data_. The passphrase stays in pass_ so that Save can re-encrypt. Save
 * writes only after a change, serialising the map as YAML in natural name order and replacing the
 * file through a temporary one.
 */
#include "secret/secret.h"

#include <sodium.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "model/model.h"
#include "secret/age.h"
#include "sysx/files.h"

namespace secret {

const errs::Error ErrNotFound = errs::Error::Sentinel("secret not found");

namespace {

// Used when WorkFactor is 0, and within age::maxWorkFactor.
constexpr int defaultWorkFactor = 18;

const errs::Error errEmptyPass = errs::Error::Sentinel("passphrase can't be empty");
// Covers every decrypt failure except payload damage, so a wrong passphrase and a damaged header
// read the same.
const errs::Error errDecrypt =
    errs::Error::Sentinel("cannot decrypt secrets: wrong passphrase, or the file is damaged");

// clear keeps the buffer, so the bytes are zeroed first so that the old content does not linger in
// it.
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

// Writes data to a new ".secrets-<n>.age" in the target's folder, forces it
// to stable storage, and renames it over the target. The temporary file is
// gone on every exit.
errs::Result<void> replaceFile(const std::string& path, std::string_view data) {
  if (auto r = sysx::MakeFolders(sysx::ParentOf(path)); !r) return r;
  return sysx::ReplaceFile(path, data, sysx::TempName::Random(".secrets-", ".age"));
}

}  // namespace

errs::Result<std::string> DefaultPath() {
  // A non-empty environment override wins; otherwise, with HOME=/home/u and no XDG_CONFIG_HOME,
  // the result is /home/u/.config followed by the fixed subpath.
  if (const char* p = std::getenv("QUILLOT_SECRETS"); p && *p) return std::string(p);
  std::string base;
#ifdef __APPLE__
  // The same folder as the vault's: the platform's configuration folder.
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return errs::Fail(errs::Error("$HOME is not defined"));
  base = std::string(h) + "/Library/Application Support";
#else
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    if (x[0] != '/') return errs::Fail(errs::Error("path in $XDG_CONFIG_HOME is relative"));
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.config";
  } else {
    return errs::Fail(errs::Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  }
#endif
  return base + "/quillot/secrets.age";
}

Store::Store(std::string path, PassphraseFunc ask) : path_(std::move(path)), ask_(std::move(ask)) {}

Store::~Store() {
  forgetPass();
  for (auto& [k, v] : data_) sodium_memzero(v.data(), v.size());
}

Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;

void Store::forgetPass() { wipe(pass_); }

bool Store::Exists() const {
  struct stat st;
  return ::stat(path_.c_str(), &st) == 0;
}

errs::Result<void> Store::load() {
  // Once loaded, this Store neither reads the file again nor asks again.
  if (loaded_) return {};
  auto file = sysx::ReadFile(path_, maxFileBytes);
  if (!file) {
    // ask_ gets true only here, for a file that does not exist yet; the store then starts empty,
    // and any other read error is passed on.
    if (!file.error().Is(std::errc::no_such_file_or_directory)) return errs::Fail(errs::Errorf("read secrets: {}", file.error()));
    auto pass = ask_(true);
    if (!pass) return errs::Fail(pass.error());
    pass_ = std::move(*pass);
    loaded_ = true;
    return {};
  }
  auto pass = ask_(false);
  if (!pass) return errs::Fail(pass.error());
  if (pass->empty()) return errs::Fail(errEmptyPass);

  auto plain = age::decrypt(*file, *pass);
  // loaded_ stays false, so the next call reads the file and asks again.
  if (!plain) {
    wipe(*pass);
    // Payload damage keeps its own error, because by then the passphrase has opened the header and
    // its MAC has matched.
    if (plain.error().Is(age::errPayload)) return errs::Fail(plain.error());
    return errs::Fail(errDecrypt);
  }
  auto data = detail::readPayload(*plain);
  wipe(*plain);
  if (!data) {
    wipe(*pass);
    return errs::Fail(errs::Errorf("parse secrets: {}", data.error()));
  }
  data_ = std::move(*data);
  pass_ = std::move(*pass);
  loaded_ = true;
  return {};
}

errs::Result<std::string> Store::Get(std::string_view name) {
  if (auto r = load(); !r) return errs::Fail(r.error());
  auto it = data_.find(name);
  if (it == data_.end()) return errs::Fail(errs::Errorf("{}: {}", errs::Quote(name), ErrNotFound));
  return it->second;
}

errs::Result<void> Store::Set(std::string_view name, std::string_view text) {
  if (auto r = load(); !r) return r;
  data_.insert_or_assign(std::string(name), std::string(text));
  dirty_ = true;
  return {};
}

errs::Result<void> Store::Delete(std::string_view name) {
  if (auto r = load(); !r) return r;
  auto it = data_.find(name);
  if (it == data_.end()) return errs::Fail(errs::Errorf("{}: {}", errs::Quote(name), ErrNotFound));
  sodium_memzero(it->second.data(), it->second.size());
  data_.erase(it);
  dirty_ = true;
  return {};
}

errs::Result<std::vector<std::string>> Store::Refs() {
  if (auto r = load(); !r) return errs::Fail(r.error());
  std::vector<std::string> out;
  out.reserve(data_.size());
  for (const auto& [k, v] : data_) out.push_back(k);  // std::map keeps byte order
  return out;
}

errs::Result<void> Store::Save() {
  // dirty_ is cleared only once the file is replaced, so a failed Save can be retried.
  if (!dirty_) return {};
  auto text = detail::writePayload(data_);
  if (!text) return errs::Fail(text.error());
  // A new store given an empty passphrase can be filled but not saved.
  if (pass_.empty()) {
    wipe(*text);
    return errs::Fail(errEmptyPass);
  }
  auto sealed = age::encrypt(*text, pass_, WorkFactor == 0 ? defaultWorkFactor : WorkFactor);
  wipe(*text);
  if (!sealed) return errs::Fail(sealed.error());
  if (auto r = replaceFile(path_, *sealed); !r) return r;
  dirty_ = false;
  return {};
}

namespace detail {

errs::Result<std::string> writePayload(const std::map<std::string, std::string, std::less<>>& data) {
  // An empty map is written as "{}" so that the file still parses as a map.
  if (data.empty()) return std::string("{}\n");
  std::vector<const std::pair<const std::string, std::string>*> items;
  for (const auto& kv : data) items.push_back(&kv);
  // Sorting pointers sets the file's layout without copying any secret.
  std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return model::NaturalLess(a->first, b->first); });
  std::string out;
  for (const auto* kv : items) {
    // The entry form also copes with names too long for a plain YAML key.
    auto entry = model::YAMLMapEntry(kv->first, kv->second);
    if (!entry) {
      // The writer's failure quotes the text it could not write: fine for a
      // name, never for a secret.
      if (!model::YAMLScalar(kv->first))
        return errs::Fail(errs::Errorf("secret {}: {}", errs::Quote(kv->first), entry.error()));
      // Here the name itself can be written, so the value is what failed, and its text is kept out
      // of the message.
      return errs::Fail(errs::Error(
          fmt::format("secret {}: its text is not valid UTF-8 and cannot be written", errs::Quote(kv->first))));
    }
    out += *entry;
    wipe(*entry);
  }
  return out;
}

errs::Result<std::map<std::string, std::string, std::less<>>> readPayload(std::string_view text) {
  auto m = model::TextMapFromYAML(text);
  if (!m) return errs::Fail(m.error());
  std::map<std::string, std::string, std::less<>> out;
  // The std::less<> comparator lets Get and Delete look entries up by string_view without building
  // a string.
  for (auto& [k, v] : *m) out.emplace(k, std::move(v));
  return out;
}

}  // namespace detail

}  // namespace secret

// The secrets file: saved passwords, kept apart from the vault in a file
// encrypted with a passphrase (age v1, one scrypt recipient). The payload is a
// YAML map of secret names to secret texts.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"

namespace secret {

// Supplies the passphrase. create is true when there is no secrets file yet,
// so the passphrase will protect a new one. A failure is passed through.
using PassphraseFunc = std::function<errs::Result<std::string>(bool create)>;

// "secret not found", always wrapped with the secret's name.
extern const errs::Error ErrNotFound;

// A secrets file larger than this is refused.
inline constexpr size_t maxFileBytes = 64 << 20;

// The secrets path: $QUILLOT_SECRETS when set and not empty, else
// <config dir>/quillot/secrets.age.
errs::Result<std::string> DefaultPath();

// The open secrets file. Reads the file on first use and keeps the map and
// the passphrase in memory; Save writes the whole file anew after a change.
// No lock: the caller serialises access.
class Store {
 public:
  Store(std::string path, PassphraseFunc ask);
  ~Store();
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Scrypt work factor used when writing; 0 means 18.
  int WorkFactor = 0;

  bool Exists() const;
  const std::string& Path() const { return path_; }

  errs::Result<std::string> Get(std::string_view name);
  errs::Result<void> Set(std::string_view name, std::string_view text);
  errs::Result<void> Delete(std::string_view name);
  // All names, ascending by bytes.
  errs::Result<std::vector<std::string>> Refs();
  // Writes the file when there are unsaved changes.
  errs::Result<void> Save();

 private:
  errs::Result<void> load();
  void forgetPass();

  std::string path_;
  PassphraseFunc ask_;
  std::string pass_;
  std::map<std::string, std::string, std::less<>> data_;
  bool loaded_ = false;
  bool dirty_ = false;
};

inline Store New(std::string path, PassphraseFunc ask) { return Store(std::move(path), std::move(ask)); }

namespace detail {
// The payload text for a map: a YAML block mapping with keys in natural
// order, or "{}\n" when empty.
errs::Result<std::string> writePayload(const std::map<std::string, std::string, std::less<>>& data);
// Reads a payload; empty text or null gives an empty map.
errs::Result<std::map<std::string, std::string, std::less<>>> readPayload(std::string_view text);
}  // namespace detail

}  // namespace secret

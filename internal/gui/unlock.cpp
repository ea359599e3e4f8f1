// Unlocking with the master passphrase: the sealed vault, then the secrets
// file. One passphrase serves both; it is kept only when it opens what
// exists, and remembered in the keychain when the page asks for it.
#include <utility>

#include "gui/app.h"

namespace gui {

namespace {

constexpr std::string_view vaultRefused = "That passphrase does not open this vault.";
constexpr std::string_view secretsRefused = "That passphrase does not open the secret store.";

Refusal refusalOf(const errs::Error& err) {
  if (errs::Is(err, atrest::ErrWrongPassphrase)) return {401, std::string(vaultRefused)};
  return {500, err.Text()};
}

}  // namespace

std::expected<std::string, Refusal> App::Held::unlock(const std::string& passphrase, bool remember) {
  App& a = app_;
  // An unlock request is the moment to try the keychain and earlier
  // passphrases again.
  a.ringSpent_ = false;
  a.secretsRefused_.reset();

  const bool wasLocked = a.vaultLocked_;
  if (wasLocked) {
    if (auto opened = openVault(passphrase); !opened) return std::unexpected(refusalOf(opened.error()));
  } else if (store::IsEncrypted(a.vaultPath_)) {
    // The vault is open already: the passphrase must still be the vault's,
    // or the secrets file would end up under another one.
    if (auto key = atrest::Open(store::KeyPath(a.vaultPath_), passphrase); !key)
      return std::unexpected(refusalOf(key.error()));
  }

  if (passphrase.empty()) {
    // An empty passphrase is never kept, nor used for a new secrets file.
    if (!wasLocked && !a.unlocked_ && secrets().Exists()) return std::unexpected(Refusal{401, std::string(secretsRefused)});
    return stateText();
  }

  if (secrets().Exists()) {
    // Open a fresh store with this passphrase; the store in place (which may
    // be open already) is kept unless the new one opens.
    std::string before = std::exchange(a.passphrase_, passphrase);
    bool beforeFromRing = std::exchange(a.passFromRing_, false);
    auto fresh = std::make_shared<secret::Store>(
        secret::New(a.secretsPath_, [&a](bool create) { return a.askPassphrase(create); }));
    if (!fresh->Refs()) {
      a.passphrase_ = std::move(before);
      a.passFromRing_ = beforeFromRing;
      if (!wasLocked) return std::unexpected(Refusal{401, std::string(secretsRefused)});
      // The vault has just opened; the secrets file stays closed.
      return stateText();
    }
    a.secrets_ = std::move(fresh);
  }
  a.passphrase_ = passphrase;
  a.passFromRing_ = false;
  a.unlocked_ = true;
  if (remember) {
    if (auto* item = a.keyringBackend()) (void)item->Set(passphrase);
  }
  return stateText();
}

}  // namespace gui

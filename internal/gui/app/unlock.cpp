// Unlocking with the master passphrase: the sealed vault, then the secrets
// file. One passphrase serves both; it is kept only when it opens what
// exists, and remembered in the keychain when the page asks for it.
#include <utility>

#include "gui/app/app.h"

namespace gui {

namespace {

constexpr std::string_view vaultRefused = "That passphrase does not open this vault.";
constexpr std::string_view secretsRefused = "That passphrase does not open the secret store.";

// The vault's key file refusing the passphrase is the user's mistake; any
// other failure to open the vault is passed on as it is.
errs::Error vaultRefusal(const errs::Error& err) {
  if (errs::Is(err, atrest::ErrWrongPassphrase)) return refused(Refusal::wrongPassphrase, std::string(vaultRefused));
  return err;
}

}  // namespace

errs::Result<std::string> App::Held::unlock(const std::string& passphrase, bool remember) {
  App& a = app_;
  // An unlock request is the moment to try the keychain and earlier
  // passphrases again.
  a.ringSpent_ = false;
  a.secretsRefused_.reset();

  const bool wasLocked = a.vaultLocked_;
  if (wasLocked) {
    if (auto opened = openVault(passphrase); !opened) return errs::Fail(vaultRefusal(opened.error()));
  } else if (store::IsEncrypted(a.vaultPath_)) {
    // The vault is open already: the passphrase must still be the vault's,
    // or the secrets file would end up under another one.
    if (auto key = atrest::Open(store::KeyPath(a.vaultPath_), passphrase); !key)
      return errs::Fail(vaultRefusal(key.error()));
  }

  if (passphrase.empty()) {
    // An empty passphrase is never kept, nor used for a new secrets file.
    if (!wasLocked && !a.unlocked_ && secrets().Exists())
      return refuse(Refusal::wrongPassphrase, std::string(secretsRefused));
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
      if (!wasLocked) return refuse(Refusal::wrongPassphrase, std::string(secretsRefused));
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

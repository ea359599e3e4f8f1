// Unlocking with the master passphrase: the sealed vault, then the secrets
// file. One passphrase serves both; it is kept only when it opens what
// exists, and remembered in the keychain when the page asks for it.
#include <utility>

#include <fmt/format.h>

#include "gui/app/app.h"

namespace gui {

namespace {

constexpr std::string_view vaultRefused = "That passphrase does not open this vault.";
constexpr std::string_view secretsRefused = "That passphrase does not open the secret store.";

// The vault's key file refusing the passphrase is the user's mistake; a key
// file that does not read as one is named; any other failure to open the
// vault is passed on as it is.
errs::Error vaultRefusal(const errs::Error& err, const std::string& vaultPath) {
  if (errs::Is(err, atrest::ErrWrongPassphrase)) return refused(Refusal::wrongPassphrase, std::string(vaultRefused));
  if (errs::Is(err, atrest::ErrKeyfileUnreadable))
    return refused(Refusal::failed,
                   fmt::format("The vault's key file {} is damaged and cannot be read.", store::KeyPath(vaultPath)));
  return err;
}

}  // namespace

errs::Result<std::string> App::Held::unlock(const std::string& passphrase, bool remember) {
  App& a = app_;
  Lock& lock = a.lock_;
  if (lock.unlockRequested(passphrase, remember) == Lock::Step::openVault) {
    if (auto opened = openVault(passphrase); !opened) {
      lock.vaultRefused();
      return errs::Fail(vaultRefusal(opened.error(), a.vaultPath_));
    }
    lock.vaultOpened();
  } else if (store::IsEncrypted(a.vaultPath_)) {
    // The vault is open already: the passphrase must still be the vault's,
    // or the secrets file would end up under another one.
    if (auto key = atrest::Open(store::KeyPath(a.vaultPath_), passphrase); !key) {
      lock.vaultRefused();
      return errs::Fail(vaultRefusal(key.error(), a.vaultPath_));
    }
  }

  auto step = lock.vaultAccepted(secrets().Exists());
  if (step == Lock::Step::openSecrets) {
    // A fresh store, opened with the request's passphrase; the store in
    // place (which may be open already) is kept unless the new one opens.
    auto fresh = std::make_shared<secret::Store>(
        secret::New(a.secretsPath_, [&a](bool create) { return a.askPassphrase(create); }));
    if (fresh->Refs()) {
      a.secrets_ = std::move(fresh);
      step = lock.secretsOpened();
    } else {
      step = lock.secretsRefused();
    }
  }
  if (step == Lock::Step::refuse) return refuse(Refusal::wrongPassphrase, std::string(secretsRefused));
  if (step == Lock::Step::remember) {
    if (auto* item = a.keyringBackend()) (void)item->Set(passphrase);
  }
  return stateText();
}

}  // namespace gui

#include "gui/app/lock.h"

#include <sodium.h>

#include <cstdlib>
#include <utility>

namespace gui {

namespace {

void wipe(std::string& s) {
  sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace

Lock::Lock(bool vaultSealed) : vault_(vaultSealed ? Vault::sealed : Vault::open) {
  if (sodium_init() < 0) std::abort();  // the library cannot work at all
  randombytes_buf(key_.data(), key_.size());
}

Lock::~Lock() {
  wipe(cached_);
  wipe(trying_);
  sodium_memzero(key_.data(), key_.size());
}

Lock::State Lock::state() const {
  return {.vault = vault_,
          .secrets = secrets_,
          .cached = cachedFrom_,
          .trying = tryingFrom_,
          .keychainFailed = keychainFailed_.has_value()};
}

bool Lock::locked(bool secretsExist) const {
  return vault_ == Vault::sealed || (secretsExist && secrets_ != Secrets::open);
}

const std::string& Lock::passphrase() const { return tryingFrom_ == From::unlock ? trying_ : cached_; }

bool Lock::triesSecrets(bool secretsExist) const {
  return vault_ == Vault::open && secretsExist && secrets_ == Secrets::closed;
}

// A keyed hash: enough to tell a changed value from the one that failed,
// without keeping that value.
Lock::Fingerprint Lock::fingerprint(std::string_view value) const {
  Fingerprint out;
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(value.data()), value.size(),
                     key_.data(), key_.size());
  return out;
}

void Lock::endTry() {
  wipe(trying_);
  tryingFrom_ = From::none;
  remember_ = false;
  requestOpened_ = false;
}

Lock::Step Lock::keychainRead(const std::optional<std::string>& value) {
  if (vault_ != Vault::sealed || !value || value->empty()) return Step::none;
  // The slow derivation is run again only for a value that changed.
  if (keychainFailed_ && *keychainFailed_ == fingerprint(*value)) return Step::none;
  endTry();
  trying_ = *value;
  tryingFrom_ = From::keychain;
  return Step::openVault;
}

Lock::Step Lock::unlockRequested(std::string passphrase, bool remember) {
  endTry();
  // A request is the moment to try the secrets file again, with the
  // request's passphrase or, failing that, the keychain's.
  if (secrets_ == Secrets::refused) secrets_ = Secrets::closed;
  trying_ = std::move(passphrase);
  tryingFrom_ = From::unlock;
  remember_ = remember;
  return vault_ == Vault::sealed ? Step::openVault : Step::none;
}

void Lock::vaultOpened() {
  const bool wasSealed = vault_ == Vault::sealed;
  vault_ = Vault::open;
  keychainFailed_.reset();
  if (tryingFrom_ == From::keychain) {
    wipe(cached_);
    cached_ = std::exchange(trying_, {});
    cachedFrom_ = From::keychain;
    secrets_ = Secrets::closed;
    endTry();
  } else if (tryingFrom_ == From::unlock) {
    requestOpened_ = wasSealed;
  }
}

void Lock::vaultRefused() {
  if (tryingFrom_ == From::keychain) keychainFailed_ = fingerprint(trying_);
  endTry();
}

Lock::Step Lock::vaultAccepted(bool secretsExist) {
  if (tryingFrom_ != From::unlock) return Step::none;
  if (trying_.empty()) {
    const bool refuse = !requestOpened_ && secretsExist && secrets_ != Secrets::open;
    endTry();
    return refuse ? Step::refuse : Step::none;
  }
  if (secretsExist) return Step::openSecrets;
  // No secrets file yet: the request's passphrase is the one it will be
  // made with.
  return secretsOpened();
}

Lock::Step Lock::secretsOpened() {
  secrets_ = Secrets::open;
  if (tryingFrom_ != From::unlock) return Step::none;
  const bool remember = remember_;
  wipe(cached_);
  cached_ = std::exchange(trying_, {});
  cachedFrom_ = From::unlock;
  endTry();
  return remember ? Step::remember : Step::none;
}

Lock::Step Lock::secretsRefused() {
  if (tryingFrom_ == From::unlock) {
    // The store in place (open, maybe) and the cached passphrase stay.
    const bool opened = requestOpened_;
    endTry();
    return opened ? Step::none : Step::refuse;
  }
  if (cachedFrom_ != From::unlock) {
    // No passphrase, or the keychain's: forgotten, so saved passwords read
    // as locked, and the keychain is not read again before the next request.
    wipe(cached_);
    cachedFrom_ = From::none;
  }
  secrets_ = Secrets::refused;
  return Step::none;
}

Lock::Answer Lock::passphraseAsked(bool create) {
  if (!passphrase().empty()) return Answer::passphrase;
  if (!create && secrets_ != Secrets::refused) return Answer::keychain;
  return Answer::locked;
}

bool Lock::keychainAnswered(const std::optional<std::string>& value) {
  if (!value || value->empty()) return false;
  wipe(cached_);
  cached_ = *value;
  cachedFrom_ = From::keychain;
  return true;
}

}  // namespace gui

// The lock model: whether the sealed vault and the secrets file are open,
// the master passphrase at hand and where it came from, and which value the
// keychain's remembered passphrase had when it last failed to open the
// sealed vault.
//
// The model decides and the application acts: it opens the key file, reads
// the keychain and loads the secrets file, and tells the model each outcome,
// one event at a time. The model touches no file, so its transitions are
// tested without any.
//
// One master passphrase serves the vault's key file and the secrets file.
// Once open, neither locks again. Whether the secrets file exists is asked of
// the disk each time (it appears with the first saved password), so it is an
// input of the questions below, not a state of the model.
//
// No lock of its own: the application's server mutex guards it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace gui {

class Lock {
 public:
  enum class Vault { sealed, open };
  // The secrets file, when it exists: closed (not yet tried with the
  // passphrase at hand), open, or refused (what was at hand did not open it;
  // nothing is tried again before the next unlock request).
  enum class Secrets { closed, open, refused };
  // Where a passphrase came from.
  enum class From { none, unlock, keychain };

  // What the application does next.
  enum class Step {
    none,         // nothing: the answer stands
    openVault,    // open the sealed vault with trying(), then vaultOpened or vaultRefused
    openSecrets,  // load the secrets file, then secretsOpened or secretsRefused
    refuse,       // answer the unlock request with the secret store's refusal
    remember,     // store the request's passphrase in the keychain
  };
  // What the secrets store's passphrase callback answers.
  enum class Answer {
    passphrase,  // passphrase()
    keychain,    // read the keychain, then keychainAnswered
    locked,      // nothing at hand
  };

  // The model's state without its secrets, as the tests compare it.
  struct State {
    Vault vault = Vault::open;
    Secrets secrets = Secrets::closed;
    From cached = From::none;  // the cached passphrase's origin; none: no passphrase
    From trying = From::none;  // the passphrase being tried; none: nothing is
    bool keychainFailed = false;  // a remembered value did not open the sealed vault
    bool operator==(const State&) const = default;
  };

  // Start: the vault sealed (its key file exists) or open; nothing cached.
  explicit Lock(bool vaultSealed);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  State state() const;
  bool vaultSealed() const { return vault_ == Vault::sealed; }
  // Something still needs the master passphrase: the vault is sealed, or the
  // secrets file exists and is not open.
  bool locked(bool secretsExist) const;
  // A master passphrase is cached: a new secrets file can be made with it.
  bool hasPassphrase() const { return !cached_.empty(); }
  // The passphrase the secrets store is to get: the one being tried, else
  // the cached one.
  const std::string& passphrase() const;
  // The passphrase to open the sealed vault with (Step::openVault).
  const std::string& trying() const { return trying_; }
  // Whether building the state document tries the secrets file: it exists,
  // is not open, and what is at hand has not been refused.
  bool triesSecrets(bool secretsExist) const;

  // Events.

  // The keychain's remembered passphrase, read while the vault is sealed
  // (nullopt: no item, no keychain or a failed read). A value not tried yet,
  // or changed since it last failed, is to open the vault.
  Step keychainRead(const std::optional<std::string>& value);
  // A request to unlock with a passphrase from the user. Forgets the secrets
  // file's refusal; the sealed vault is to open with it.
  Step unlockRequested(std::string passphrase, bool remember);
  // The sealed vault opened with trying(). A remembered passphrase is cached;
  // a request's waits for the secrets file.
  void vaultOpened();
  // The vault refused trying() (for a request: the sealed vault did not open,
  // or the open vault's key file refused it). A remembered value is noted,
  // so that it is not tried again while it stays the same.
  void vaultRefused();
  // The request's passphrase is the vault's: what follows for the secrets
  // file. An empty passphrase is never kept; it is refused when a secrets
  // file exists that the vault was not sealed for and that is not open.
  Step vaultAccepted(bool secretsExist);
  // The secrets file opened (or was written) with passphrase(). A request's
  // passphrase becomes the cached one, remembered when the request asked.
  Step secretsOpened();
  // The secrets file did not open with passphrase(). A request is refused
  // unless it has just opened the sealed vault, and the cached passphrase
  // stays; otherwise a remembered passphrase is forgotten.
  Step secretsRefused();
  // The secrets store asks for the passphrase; create is true for a file
  // that does not exist yet, which only ever gets the user's passphrase.
  Answer passphraseAsked(bool create);
  // The keychain's value read for the secrets store (Answer::keychain):
  // true when it is cached and passphrase() answers it, false for locked.
  bool keychainAnswered(const std::optional<std::string>& value);

 private:
  using Fingerprint = std::array<unsigned char, 32>;
  Fingerprint fingerprint(std::string_view value) const;
  void endTry();

  Vault vault_;
  Secrets secrets_ = Secrets::closed;
  std::string cached_;
  From cachedFrom_ = From::none;
  std::string trying_;
  From tryingFrom_ = From::none;
  bool remember_ = false;        // the request asked to remember trying_
  bool requestOpened_ = false;   // the request has just opened the sealed vault
  std::optional<Fingerprint> keychainFailed_;
  std::array<unsigned char, 32> key_;  // of the fingerprints, random per run
};

}  // namespace gui

// The lock model by its transitions: from a state reached by earlier events,
// one event, the model's answer and the state it leaves.
#include "gui/app/lock.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace gui {

namespace {

using Vault = Lock::Vault;
using Secrets = Lock::Secrets;
using From = Lock::From;
using State = Lock::State;

// Gives a Step the text the table's answer column holds, so a mismatch prints its name; "?" only
// for a value outside the enum.
std::string nameOf(Lock::Step s) {
  switch (s) {
    case Lock::Step::none: return "none";
    case Lock::Step::openVault: return "openVault";
    case Lock::Step::openSecrets: return "openSecrets";
    case Lock::Step::refuse: return "refuse";
    case Lock::Step::remember: return "remember";
  }
  return "?";
}

// Gives an Answer its text in the same column, which also holds "-" for events that answer nothing
// and "true" or "false" for keychainAnswered.
std::string nameOf(Lock::Answer a) {
  switch (a) {
    case Lock::Answer::passphrase: return "passphrase";
    case Lock::Answer::keychain: return "keychain";
    case Lock::Answer::locked: return "locked";
  }
  return "?";
}

// Prints a passphrase origin; any value that is neither none nor unlock prints as keychain.
const char* nameOf(From f) { return f == From::none ? "none" : f == From::unlock ? "unlock" : "keychain"; }

}  // namespace

// gtest finds PrintTo by argument-dependent lookup, so it sits in namespace gui outside the
// anonymous namespace, and a failed EXPECT_EQ on State prints every field instead of raw bytes.
void PrintTo(const Lock::State& s, std::ostream* os) {
  *os << "{vault " << (s.vault == Vault::sealed ? "sealed" : "open") << ", secrets "
      << (s.secrets == Secrets::closed ? "closed" : s.secrets == Secrets::open ? "open" : "refused") << ", cached "
      << nameOf(s.cached) << ", trying " << nameOf(s.trying) << (s.keychainFailed ? ", keychain failed}" : "}");
}

namespace {

// Starting points, each reached by the events that lead there.
using Start = std::function<void(Lock&)>;

// The state the constructor leaves, with no event before the row's.
void nothing(Lock&) {}
// A keychain value tried on a sealed vault and refused: the vault stays sealed, nothing is cached
// or tried, and keychainFailed is set. A failed ASSERT_EQ returns only from this helper, so the
// row still runs and reports the wrong state.
void keychainFailed(Lock& l) {
  ASSERT_EQ(l.keychainRead("stale"), Lock::Step::openVault);
  l.vaultRefused();
}
// The keychain's "ring" opens the sealed vault and is cached with origin keychain; the secrets
// file is still closed.
void keychainOpenedVault(Lock& l) {
  ASSERT_EQ(l.keychainRead("ring"), Lock::Step::openVault);
  l.vaultOpened();
}
// Needs an open vault at start: there unlockRequested answers none, while on a sealed vault it
// answers openVault. Ends with "user" cached from unlock and the secrets file open.
void userOpenedSecrets(Lock& l) {
  ASSERT_EQ(l.unlockRequested("user", false), Lock::Step::none);
  ASSERT_EQ(l.vaultAccepted(true), Lock::Step::openSecrets);
  ASSERT_EQ(l.secretsOpened(), Lock::Step::none);
}
// The secrets file refused with nothing at hand, which leaves it refused so triesSecrets is false
// until a request forgets that.
void secretsRefusedEmpty(Lock& l) { ASSERT_EQ(l.secretsRefused(), Lock::Step::none); }
// Leaves a request pending, its step dropped; the pointer is captured by value and the literals
// passed here live for the whole run.
Start request(const char* passphrase, bool remember) {
  return [=](Lock& l) { (void)l.unlockRequested(passphrase, remember); };
}
// Runs two starts in order, e.g. then(keychainFailed, request("wrong", false)) fails the keychain
// and then leaves "wrong" being tried.
Start then(Start first, Start second) {
  return [=](Lock& l) {
    first(l);
    second(l);
  };
}
// Reports the sealed vault opened with whatever is being tried; used after a request.
void opened(Lock& l) { l.vaultOpened(); }
// The request's passphrase accepted by the vault with a secrets file present, so the row's event
// is the secrets file's outcome.
void toSecrets(Lock& l) { ASSERT_EQ(l.vaultAccepted(true), Lock::Step::openSecrets); }

using Event = std::function<std::string(Lock&)>;

// Each event yields its answer as text, so Step, Answer and bool results share one column.
Event keychainRead(std::optional<std::string> v) {
  return [=](Lock& l) { return nameOf(l.keychainRead(v)); };
}
Event unlockRequested(const char* p, bool remember) {
  return [=](Lock& l) { return nameOf(l.unlockRequested(p, remember)); };
}
// Events with no answer yield "-".
Event vaultOpened = [](Lock& l) {
  l.vaultOpened();
  return std::string("-");
};
Event vaultRefused = [](Lock& l) {
  l.vaultRefused();
  return std::string("-");
};
Event vaultAccepted(bool secretsExist) {
  return [=](Lock& l) { return nameOf(l.vaultAccepted(secretsExist)); };
}
Event secretsOpened = [](Lock& l) { return nameOf(l.secretsOpened()); };
Event secretsRefused = [](Lock& l) { return nameOf(l.secretsRefused()); };
Event passphraseAsked(bool create) {
  return [=](Lock& l) { return nameOf(l.passphraseAsked(create)); };
}
Event keychainAnswered(std::optional<std::string> v) {
  return [=](Lock& l) { return std::string(l.keychainAnswered(v) ? "true" : "false"); };
}

// One row: sealed is the constructor's argument, from the events before, after the state()
// expected once the event has run.
struct Transition {
  std::string name;
  bool sealed;  // at start
  Start from;
  Event event;
  std::string answer;
  State after;
  // Empty when nothing is being tried or cached, as after any refusal that keeps no passphrase.
  std::string passphrase;  // passphrase() after the event
};

TEST(Lock, Transitions) {
  // Both starts have nothing cached or tried and no keychain failure; they differ only in the
  // vault.
  const State sealed{.vault = Vault::sealed};
  const State open{};
  const std::vector<Transition> table{
      // The sealed vault and the keychain's value.
      {"sealed, no keychain value", true, nothing, keychainRead(std::nullopt), "none", sealed, ""},
      {"sealed, empty keychain value", true, nothing, keychainRead(""), "none", sealed, ""},
      {"sealed, a keychain value", true, nothing, keychainRead("ring"), "openVault",
       {.vault = Vault::sealed, .trying = From::keychain}, ""},
      {"the keychain's value opens the vault and is cached", true, [](Lock& l) { (void)l.keychainRead("ring"); }, vaultOpened,
       "-", {.cached = From::keychain}, "ring"},
      {"the keychain's value does not open the vault", true, [](Lock& l) { (void)l.keychainRead("stale"); },
       vaultRefused, "-", {.vault = Vault::sealed, .keychainFailed = true}, ""},
      {"a value that failed, unchanged: no derivation", true, keychainFailed, keychainRead("stale"), "none",
       {.vault = Vault::sealed, .keychainFailed = true}, ""},
      {"a value that failed, changed", true, keychainFailed, keychainRead("right"), "openVault",
       {.vault = Vault::sealed, .trying = From::keychain, .keychainFailed = true}, ""},
      {"a changed value that fails too", true, then(keychainFailed, [](Lock& l) { (void)l.keychainRead("also"); }),
       vaultRefused, "-", {.vault = Vault::sealed, .keychainFailed = true}, ""},
      {"the first value again, after another", true,
       then(keychainFailed,
            [](Lock& l) {
              (void)l.keychainRead("also");
              // Only the latest failed value is noted: after "stale" and then "also" fail, "stale"
              // differs from the noted one and is tried again, so the row answers openVault.
              l.vaultRefused();
            }),
       keychainRead("stale"), "openVault", {.vault = Vault::sealed, .trying = From::keychain, .keychainFailed = true},
       ""},
      {"open vault: the keychain is not read for it", false, nothing, keychainRead("ring"), "none", open, ""},

      // Unlock requests and the vault.
      {"request on a sealed vault", true, keychainFailed, unlockRequested("user", false), "openVault",
       {.vault = Vault::sealed, .trying = From::unlock, .keychainFailed = true}, "user"},
      {"request's passphrase refused by the sealed vault; the keychain's failure stays", true,
       then(keychainFailed, request("wrong", false)), vaultRefused, "-",
       {.vault = Vault::sealed, .keychainFailed = true}, ""},
      {"request opens the sealed vault; nothing cached yet", true, then(keychainFailed, request("user", false)),
       vaultOpened, "-", {.trying = From::unlock}, "user"},
      {"request on an open vault", false, nothing, unlockRequested("user", true), "none", {.trying = From::unlock},
       "user"},
      {"request refused by the open vault's key file", false, request("fork", true), vaultRefused, "-", open, ""},

      // The request's passphrase and the secrets file.
      {"no secrets file: the passphrase is kept for the new one", false, request("user", false),
       vaultAccepted(false), "none", {.secrets = Secrets::open, .cached = From::unlock}, "user"},
      {"no secrets file, remembered", false, request("user", true), vaultAccepted(false), "remember",
       {.secrets = Secrets::open, .cached = From::unlock}, "user"},
      {"a secrets file: opened with the request's passphrase", false, request("user", true), vaultAccepted(true),
       "openSecrets", {.trying = From::unlock}, "user"},
      {"the secrets file opens", false, then(request("user", false), toSecrets), secretsOpened, "none",
       {.secrets = Secrets::open, .cached = From::unlock}, "user"},
      {"the secrets file opens, remembered", false, then(request("user", true), toSecrets), secretsOpened,
       "remember", {.secrets = Secrets::open, .cached = From::unlock}, "user"},
      {"the secrets file refuses the request", false, then(request("wrong", true), toSecrets), secretsRefused,
       "refuse", open, ""},
      {"the secrets file refuses a request that opened the vault", true,
       then(then(request("vault", true), opened), toSecrets), secretsRefused, "none", open, ""},
      {"an open secrets file stays open when a request is refused", false,
       then(userOpenedSecrets, then(request("wrong", false), toSecrets)), secretsRefused, "refuse",
       {.secrets = Secrets::open, .cached = From::unlock}, "user"},
      {"empty passphrase, closed secrets file", false, request("", true), vaultAccepted(true), "refuse", open, ""},
      {"empty passphrase, no secrets file: nothing kept", false, request("", true), vaultAccepted(false), "none",
       open, ""},
      {"empty passphrase, open secrets file", false, then(userOpenedSecrets, request("", true)), vaultAccepted(true),
       "none", {.secrets = Secrets::open, .cached = From::unlock}, "user"},

      // The state document trying the secrets file.
      {"the keychain's cached value opens the secrets file", true, keychainOpenedVault, secretsOpened, "none",
       {.secrets = Secrets::open, .cached = From::keychain}, "ring"},
      {"the keychain's cached value is refused and forgotten", true, keychainOpenedVault, secretsRefused, "none",
       {.secrets = Secrets::refused}, ""},
      {"no passphrase at hand: refused", false, nothing, secretsRefused, "none", {.secrets = Secrets::refused}, ""},
      {"a request forgets the refusal", false, secretsRefusedEmpty, unlockRequested("user", false), "none",
       {.trying = From::unlock}, "user"},

      // The secrets store's passphrase callback.
      {"asked, nothing at hand: the keychain", false, nothing, passphraseAsked(false), "keychain", open, ""},
      {"asked to create, nothing at hand: locked", false, nothing, passphraseAsked(true), "locked", open, ""},
      {"asked after a refusal: locked", false, secretsRefusedEmpty, passphraseAsked(false), "locked",
       {.secrets = Secrets::refused}, ""},
      {"asked during a request: its passphrase", false, then(request("user", false), toSecrets),
       passphraseAsked(false), "passphrase", {.trying = From::unlock}, "user"},
      {"asked with a cached passphrase", false, userOpenedSecrets, passphraseAsked(true), "passphrase",
       {.secrets = Secrets::open, .cached = From::unlock}, "user"},
      {"the keychain answers", false, nothing, keychainAnswered("ring"), "true", {.cached = From::keychain}, "ring"},
      {"the keychain has nothing", false, nothing, keychainAnswered(std::nullopt), "false", open, ""},
      {"the keychain's value is empty", false, nothing, keychainAnswered(""), "false", open, ""},
  };
  // Each row gets a new Lock, so no row's events reach another.
  for (const auto& t : table) {
    // Names the row in every failure the loop reports.
    SCOPED_TRACE(t.name);
    Lock l(t.sealed);
    t.from(l);
    // The event runs once here; its answer, the state and passphrase() are all read after it.
    EXPECT_EQ(t.event(l), t.answer);
    EXPECT_EQ(l.state(), t.after);
    // passphrase() answers what is being tried before what is cached: in "an open secrets file
    // stays open when a request is refused", "wrong" is dropped and the cached "user" is answered.
    EXPECT_EQ(l.passphrase(), t.passphrase);
  }
}

// The flags of the state document and whether it tries the secrets file.
TEST(Lock, Questions) {
  // secretsExist stands for the disk's answer, which the model takes as an input instead of
  // keeping.
  struct Row {
    std::string name;
    bool sealed;
    Start from;
    bool secretsExist;
    bool locked, triesSecrets, hasPassphrase;
  };
  // E.g. "opened by the keychain, the secrets file closed": locked because the file exists and is
  // not open, tries the file because "ring" is at hand and not refused, and has a passphrase.
  const std::vector<Row> rows{
      {"sealed", true, nothing, false, true, false, false},
      {"sealed, a secrets file", true, nothing, true, true, false, false},
      {"open, no secrets file", false, nothing, false, false, false, false},
      {"open, a closed secrets file", false, nothing, true, true, true, false},
      {"open, a refused secrets file", false, secretsRefusedEmpty, true, true, false, false},
      {"open, the secrets file open", false, userOpenedSecrets, true, false, false, true},
      {"opened by the keychain, the secrets file closed", true, keychainOpenedVault, true, true, true, true},
      {"opened by the keychain, no secrets file", true, keychainOpenedVault, false, false, false, true},
  };
  // Only questions are asked after the start, so the state it reaches is unchanged.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Lock l(r.sealed);
    r.from(l);
    EXPECT_EQ(l.locked(r.secretsExist), r.locked);
    EXPECT_EQ(l.triesSecrets(r.secretsExist), r.triesSecrets);
    EXPECT_EQ(l.hasPassphrase(), r.hasPassphrase);
    // vaultSealed() must agree with the vault that state() reports in every row.
    EXPECT_EQ(l.vaultSealed(), l.state().vault == Vault::sealed);
  }
}

}  // namespace
}  // namespace gui

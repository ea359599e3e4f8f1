// Unlocking with the master passphrase, through the running program: sealed
// and plain vaults, secrets files made with the same or another passphrase,
// the stand-in keychain remembering or not.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api.h"
#include "support/program.h"
#include "support/sshd.h"

namespace {

using namespace apitest;

constexpr const char* vaultText = R"(ui:
  theme: nord
groups:
  - id: g
    name: G
hosts:
  - id: web
    address: web.example
    group: g
    identity: id_web
identities:
  - id: id_web
    username: alice
snippets:
  - id: up
    name: Up
    command: uptime
tunnels:
  - id: t
    host: web
    kind: dynamic
    local_port: 1080
)";

constexpr const char* vaultRefused = "That passphrase does not open this vault.";
constexpr const char* secretsRefused = "That passphrase does not open the secret store.";

std::string unlockBody(const std::string& passphrase, bool remember) {
  return json{{"passphrase", passphrase}, {"remember", remember}}.dump();
}

TEST(Unlock, PlainVaultWithoutSecretsFile) {
  testsupport::TempDir home("api-unlock");
  Program p(QUILLOT_APP, home.Path(), {.keychain = true});
  auto r = p.Call("POST", "/api/unlock", R"({"passphrase":"correct horse","remember":true})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_FALSE(json::parse(r.body)["locked"].get<bool>());
  EXPECT_EQ(p.KeychainItem("master-passphrase"), "correct horse");
  auto bad = p.Call("POST", "/api/unlock", R"({"passphrase":)");
  EXPECT_EQ(bad.code, 400);
}

TEST(Unlock, SealedVaultRightAndWrongPassphrase) {
  testsupport::TempDir home("api-unlock");
  sealVault(home.Path(), "right", vaultText);
  Program p(QUILLOT_APP, home.Path(), {.keychain = true});

  auto s = stateOf(p);
  EXPECT_TRUE(s["vault_locked"].get<bool>());
  EXPECT_TRUE(s["locked"].get<bool>());
  EXPECT_TRUE(s["encrypted"].get<bool>());
  EXPECT_TRUE(s["hosts"].empty());
  EXPECT_EQ(s["theme"], "");

  auto wrong = p.Call("POST", "/api/unlock", unlockBody("wrong", true));
  EXPECT_EQ(wrong.code, 401);
  EXPECT_EQ(errorOf(wrong), vaultRefused);
  EXPECT_TRUE(stateOf(p)["vault_locked"].get<bool>());

  auto right = p.Call("POST", "/api/unlock", unlockBody("right", false));
  ASSERT_EQ(right.code, 200) << right.body;
  auto opened = bodyOf(right);
  EXPECT_FALSE(opened["vault_locked"].get<bool>());
  EXPECT_FALSE(opened["locked"].get<bool>());
  EXPECT_TRUE(opened["encrypted"].get<bool>());
  EXPECT_EQ(opened["theme"], "nord");
  ASSERT_EQ(opened["hosts"].size(), 1u);
  EXPECT_EQ(opened["hosts"][0]["user"], "alice");
  EXPECT_EQ(opened["groups"].size(), 1u);
  EXPECT_EQ(opened["snippets"].size(), 1u);
  EXPECT_EQ(opened["tunnels"].size(), 1u);
  // Neither request stored anything in the keychain, and the sealed vault
  // never became a plain file.
  EXPECT_EQ(keychainRuns(p, "add-generic-password"), 0);
  EXPECT_FALSE(p.KeychainItem("master-passphrase"));
  EXPECT_FALSE(fs::exists(p.VaultFile()));

  // Edits now go to the sealed vault.
  ASSERT_EQ(p.Call("POST", "/api/groups", R"({"name":"Sealed Group"})").code, 200);
  EXPECT_NE(openSealed(home.Path(), "right").find("sealed-group"), std::string::npos);
  EXPECT_FALSE(fs::exists(p.VaultFile()));
}

// While the vault is sealed the program edits an empty placeholder that can
// never be saved; it is thrown away when the vault opens.
TEST(Unlock, SealedVaultRefusesEditsUntilOpened) {
  testsupport::TempDir home("api-unlock");
  sealVault(home.Path(), "right", vaultText);
  Program p(QUILLOT_APP, home.Path());
  auto added = p.Call("POST", "/api/hosts", R"({"address":"new.example"})");
  EXPECT_EQ(added.code, 500);
  EXPECT_EQ(errorOf(added), "vault is encrypted");
  EXPECT_EQ(errorOf(p.Call("POST", "/api/groups", R"({"name":"x"})")), "vault is encrypted");
  EXPECT_EQ(p.Call("PUT", "/api/hosts/web", R"({"address":"w"})").code, 404);
  EXPECT_EQ(p.Call("DELETE", "/api/hosts/web").code, 404);
  EXPECT_EQ(p.Call("POST", "/api/hosts/web/password", R"({"password":"x"})").code, 404);

  auto right = p.Call("POST", "/api/unlock", unlockBody("right", false));
  ASSERT_EQ(right.code, 200);
  auto hosts = bodyOf(right)["hosts"];
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["id"], "web");
  EXPECT_EQ(openSealed(home.Path(), "right"), vaultText);
  EXPECT_FALSE(fs::exists(p.VaultFile()));
}

// The vault opens but the secrets file was made with another passphrase: the
// answer is 200 with "locked" still true, and nothing is remembered.
TEST(Unlock, SealedVaultWithSecretsOfAnotherPassphrase) {
  for (bool remember : {false, true}) {
    testsupport::TempDir home("api-unlock");
    sealVault(home.Path(), "right", vaultText);
    makeSecrets(home.Path(), "other", {{"pw_id_web", "s3"}});
    Program p(QUILLOT_APP, home.Path(), {.keychain = true});
    auto r = p.Call("POST", "/api/unlock", unlockBody("right", remember));
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_FALSE(bodyOf(r)["vault_locked"].get<bool>());
    EXPECT_TRUE(bodyOf(r)["locked"].get<bool>());
    EXPECT_EQ(bodyOf(r)["hosts"].size(), 1u);
    EXPECT_TRUE(stateOf(p)["locked"].get<bool>());
    EXPECT_FALSE(p.KeychainItem("master-passphrase")) << remember;
    EXPECT_EQ(keychainRuns(p, "add-generic-password"), 0);

    // The secrets file's own passphrase is not the vault's: refused, so the
    // master passphrase cannot fork.
    auto other = p.Call("POST", "/api/unlock", unlockBody("other", remember));
    EXPECT_EQ(other.code, 401);
    EXPECT_EQ(errorOf(other), vaultRefused);
    EXPECT_TRUE(stateOf(p)["locked"].get<bool>());
    EXPECT_FALSE(p.KeychainItem("master-passphrase"));
  }
}

// A plain vault whose secrets file exists: a wrong passphrase is refused with
// the secret store's sentence; the right one opens it and, asked to, is
// remembered; the next run opens it with the remembered one.
TEST(Unlock, PlainVaultWithSecretsFile) {
  testsupport::TempDir home("api-unlock");
  writeVault(home.Path(), vaultText);
  makeSecrets(home.Path(), "master", {{"pw_id_web", "s3"}});
  {
    Program p(QUILLOT_APP, home.Path(), {.keychain = true});
    EXPECT_TRUE(stateOf(p)["locked"].get<bool>());
    auto wrong = p.Call("POST", "/api/unlock", unlockBody("wrong", true));
    EXPECT_EQ(wrong.code, 401);
    EXPECT_EQ(errorOf(wrong), secretsRefused);
    EXPECT_TRUE(stateOf(p)["locked"].get<bool>());
    EXPECT_FALSE(p.KeychainItem("master-passphrase"));

    auto right = p.Call("POST", "/api/unlock", unlockBody("master", false));
    ASSERT_EQ(right.code, 200) << right.body;
    EXPECT_FALSE(bodyOf(right)["locked"].get<bool>());
    EXPECT_FALSE(p.KeychainItem("master-passphrase"));

    // A wrong passphrase once the secrets file is open changes nothing: the
    // open store stays, "locked" stays false, and a saved password is still
    // written with the right passphrase.
    auto again = p.Call("POST", "/api/unlock", unlockBody("wrong", true));
    EXPECT_EQ(again.code, 401);
    EXPECT_EQ(errorOf(again), secretsRefused);
    EXPECT_FALSE(stateOf(p)["locked"].get<bool>());
    EXPECT_FALSE(p.KeychainItem("master-passphrase"));
    auto set = p.Call("POST", "/api/hosts/web/password", R"({"password":"s4"})");
    ASSERT_EQ(set.code, 200) << set.body;
    auto secrets = readSecrets(home.Path(), "master");
    ASSERT_TRUE(secrets);
    EXPECT_EQ((*secrets)["pw_id_web"], "s4");

    // Remembered when asked.
    ASSERT_EQ(p.Call("POST", "/api/unlock", unlockBody("master", true)).code, 200);
    EXPECT_EQ(p.KeychainItem("master-passphrase"), "master");
  }
  // The next run finds the remembered passphrase.
  Program p(QUILLOT_APP, home.Path(), {.keychain = true, .keychainItems = {{"master-passphrase", "master"}}});
  auto s = stateOf(p);
  EXPECT_FALSE(s["locked"].get<bool>());
  EXPECT_EQ(s["hosts"][0]["password"], true);
}

// Once the vault is open, a passphrase given to unlock must still be the key
// file's, or the secrets file would be made with another one.
TEST(Unlock, OpenSealedVaultChecksThePassphraseAgainstTheKeyFile) {
  testsupport::TempDir home("api-unlock");
  sealVault(home.Path(), "right", vaultText);
  Program p(QUILLOT_APP, home.Path(), {.keychain = true});
  ASSERT_EQ(p.Call("POST", "/api/unlock", unlockBody("right", false)).code, 200);
  auto fork = p.Call("POST", "/api/unlock", unlockBody("fork", true));
  EXPECT_EQ(fork.code, 401);
  EXPECT_EQ(errorOf(fork), vaultRefused);
  EXPECT_FALSE(p.KeychainItem("master-passphrase"));

  // The first saved password makes the secrets file with the vault's passphrase.
  auto set = p.Call("POST", "/api/hosts/web/password", R"({"password":"s3"})");
  ASSERT_EQ(set.code, 200) << set.body;
  EXPECT_FALSE(readSecrets(home.Path(), "fork"));
  auto secrets = readSecrets(home.Path(), "right");
  ASSERT_TRUE(secrets);
  EXPECT_EQ((*secrets)["pw_id_web"], "s3");
  EXPECT_EQ(openSealed(home.Path(), "right").find("password_ref: pw_id_web") != std::string::npos, true);

  // The same passphrase again, remembered this time.
  auto again = p.Call("POST", "/api/unlock", unlockBody("right", true));
  ASSERT_EQ(again.code, 200) << again.body;
  EXPECT_EQ(p.KeychainItem("master-passphrase"), "right");
}

// A remembered passphrase opens the sealed vault with the first state
// document of a run.
TEST(Unlock, RememberedPassphraseOfASealedVault) {
  testsupport::TempDir home("api-unlock");
  sealVault(home.Path(), "right", vaultText);
  Program p(QUILLOT_APP, home.Path(), {.keychain = true, .keychainItems = {{"master-passphrase", "right"}}});
  auto s = stateOf(p);
  EXPECT_FALSE(s["vault_locked"].get<bool>());
  EXPECT_FALSE(s["locked"].get<bool>());
  EXPECT_EQ(s["hosts"].size(), 1u);
  EXPECT_EQ(s["groups"].size(), 1u);
  EXPECT_EQ(s["snippets"].size(), 1u);
  EXPECT_EQ(s["tunnels"].size(), 1u);
  EXPECT_EQ(s["theme"], "nord");
}

// While the vault stays sealed every state document reads the remembered
// passphrase again, but runs the slow key derivation only for a value it has
// not just tried: a wrong value is tried once, and a corrected one opens the
// vault with the next state document.
TEST(Unlock, RememberedPassphraseIsTriedAgainOnlyWhenItChanges) {
  testsupport::TempDir home("api-unlock");
  sealVault(home.Path(), "right", vaultText);
  Program p(QUILLOT_APP, home.Path(), {.keychain = true, .keychainItems = {{"master-passphrase", "stale"}}});
  auto reads = [&] { return keychainRuns(p, "find-generic-password", "master-passphrase"); };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(stateOf(p)["vault_locked"].get<bool>());
  EXPECT_EQ(reads(), 3);

  // Sealed anew under the remembered value, the vault would open if that
  // value were derived again; it is not, neither by a state document nor
  // after an unlock request.
  sealVault(home.Path(), "stale", vaultText);
  EXPECT_TRUE(stateOf(p)["vault_locked"].get<bool>());
  EXPECT_EQ(p.Call("POST", "/api/unlock", unlockBody("wrong", false)).code, 401);
  EXPECT_TRUE(stateOf(p)["vault_locked"].get<bool>());
  EXPECT_EQ(reads(), 5);

  // Another value is tried (and does not open this vault); the first one
  // again is a change from the value last tried, so it is tried and opens.
  p.SetKeychainItem("master-passphrase", "right");
  EXPECT_TRUE(stateOf(p)["vault_locked"].get<bool>());
  p.SetKeychainItem("master-passphrase", "stale");
  auto s = stateOf(p);
  EXPECT_FALSE(s["vault_locked"].get<bool>());
  EXPECT_FALSE(s["locked"].get<bool>());
  EXPECT_EQ(s["hosts"].size(), 1u);
  EXPECT_EQ(reads(), 7);

  // Open now: the item is not read again.
  EXPECT_FALSE(stateOf(p)["vault_locked"].get<bool>());
  EXPECT_EQ(reads(), 7);
}

// A remembered passphrase that does not open the secrets file is tried once
// (one keychain read, one slow derivation), and saved passwords then read as
// locked.
TEST(Unlock, RememberedPassphraseThatDoesNotOpenTheSecretsFile) {
  testsupport::TempDir home("api-unlock");
  writeVault(home.Path(), vaultText);
  makeSecrets(home.Path(), "master", {{"pw_id_web", "s3"}});
  Program p(QUILLOT_APP, home.Path(), {.keychain = true, .keychainItems = {{"master-passphrase", "stale"}}});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(stateOf(p)["locked"].get<bool>());
  EXPECT_EQ(keychainRuns(p, "find-generic-password"), 1);
  auto set = p.Call("POST", "/api/hosts/web/password", R"({"password":"x"})");
  EXPECT_EQ(set.code, 500);
  EXPECT_EQ(errorOf(set), "locked");
  EXPECT_EQ(keychainRuns(p, "find-generic-password"), 1);
  auto right = p.Call("POST", "/api/unlock", unlockBody("master", false));
  ASSERT_EQ(right.code, 200) << right.body;
  EXPECT_FALSE(bodyOf(right)["locked"].get<bool>());
}

// A failure after the key file opened: the history could not be sealed.
TEST(Unlock, HistoryThatCannotBeSealedKeepsTheVaultSealed) {
  testsupport::TempDir home("api-unlock");
  sealVault(home.Path(), "right", vaultText);
  testsupport::WriteFile(vaultDir(home.Path()) / "history.json", "[]");
  fs::create_directories(vaultDir(home.Path()) / "history.enc.tmp" / "in-the-way");
  Program p(QUILLOT_APP, home.Path());
  auto r = p.Call("POST", "/api/unlock", unlockBody("right", false));
  EXPECT_EQ(r.code, 500);
  EXPECT_TRUE(errorOf(r).starts_with("vault opened, but the command history did not: ")) << errorOf(r);
  EXPECT_TRUE(stateOf(p)["vault_locked"].get<bool>());
}

// A malformed body is refused without a word of what it held.
TEST(Unlock, MalformedBodiesAreNotEchoed) {
  testsupport::TempDir home("api-unlock");
  Program p(QUILLOT_APP, home.Path());
  for (std::string body : {R"({"passphrase": hunter2-secret, "remember": true})", R"({"passphrase":"hunter2-secret)",
                           R"({"passphrase":"hunter2	secret"})", R"({"passphrase":["hunter2-secret"]})",
                           R"({"passphrase":"x","remember":"hunter2-secret"})", R"({"passphrase": 4242424242})"}) {
    auto r = p.Call("POST", "/api/unlock", body);
    EXPECT_EQ(r.code, 400) << body;
    EXPECT_EQ(r.body.find("hunter2"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("4242"), std::string::npos) << r.body;
    EXPECT_FALSE(errorOf(r).empty());
  }
}

}  // namespace

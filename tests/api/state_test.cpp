// The state document and unlocking, through the running program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api.h"
#include "support/program.h"
#include "support/sshd.h"

namespace {

using namespace apitest;

TEST(State, EmptyVault) {
  testsupport::TempDir home("api-state");
  Program p(QUILLOT_APP, home.Path());
  auto r = p.Call("GET", "/api/state");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(r.body, R"({"hosts":[],"groups":[],"snippets":[],"tunnels":[],"locked":false,"vault_locked":false,)"
                    R"("encrypted":false,"secrets_file":false,"keychain":false,"theme":"","vault":")" +
                        p.VaultFile().string() + R"(","home":")" + p.Home().string() + "\"}\n");
  EXPECT_EQ(p.Call("GET", "/api/state", {}, false).code, 403);
}

// Group chains with inheritance, a cycle and a missing identity; every kind
// of sign-in; tunnels of two kinds; texts that need escaping.
constexpr const char* richVault = R"(version: 1
ui:
  theme: dracula
groups:
  - id: prod
    name: Production
    identity: ops
    jump: bastion
  - id: web
    name: ""
    parent: prod
  - id: loop-a
    name: Loop A
    parent: loop-b
  - id: loop-b
    name: Loop B
    parent: loop-a
hosts:
  - id: bastion
    address: bastion.example
    identity: id_bastion
  - id: web1
    address: 10.0.0.1
    label: Web <1>
    group: web
    tags: [prod, "a&b"]
    endpoints:
      - type: mosh
        port: 60001
      - type: ssh
        port: 2222
    startup_snippet: uptime
  - id: keyed
    address: k.example
    identity: both
  - id: bare
    address: bare.example
  - id: agent
    address: a.example
    identity: agentuser
  - id: pw
    address: pw.example
    identity: pwonly
  - id: looped
    address: l.example
    group: loop-a
    tags: [x]
    identity: agentuser
    startup_snippet: s
  - id: lost
    address: lost.example
    identity: nobody
identities:
  - id: ops
    username: ops
    password_ref: pw_ops
  - id: id_bastion
    username: root
    key_path: ~/.ssh/id_bastion
  - id: both
    username: kim
    key_path: /keys/k
    password_ref: pw_both
  - id: agentuser
    username: ann
  - id: pwonly
    username: pat
    password_ref: pw_pwonly
snippets:
  - id: uptime
    name: Uptime
    command: uptime
  - id: s2
    name: Disk
    command: df -h
    tags: [ops]
    hosts: [web1, bare]
tunnels:
  - id: web-8080
    host: web1
    kind: local
    local_port: 8080
    remote_host: localhost
    remote_port: 80
  - id: socks
    name: SOCKS
    host: bastion
    kind: dynamic
    local_port: 1080
)";

// Compares the whole body as one string, so key order, the escaping of every text and the trailing
// newline are all fixed by this expectation, not just the values.
TEST(State, WholeDocumentByteForByte) {
  testsupport::TempDir home("api-state");
  writeVault(home.Path(), richVault);
  Program p(QUILLOT_APP, home.Path());
  auto r = p.Call("GET", "/api/state");
  ASSERT_EQ(r.code, 200);
  std::string hosts =
      R"({"id":"bastion","label":"","address":"bastion.example","port":22,"user":"root","group":"","tags":[],)"
      R"("jump":"","key_path":"~/.ssh/id_bastion","password":false,"startup":"","auth":"key"},)"
      R"({"id":"web1","label":"Web \u003c1\u003e","address":"10.0.0.1","port":2222,"user":"ops","group":"web",)"
      R"("tags":["prod","a\u0026b"],"jump":"bastion","key_path":"","password":true,"startup":"uptime",)"
      R"("auth":"password"},)"
      R"({"id":"keyed","label":"","address":"k.example","port":22,"user":"kim","group":"","tags":[],"jump":"",)"
      R"("key_path":"/keys/k","password":true,"startup":"","auth":"key"},)"
      R"({"id":"bare","label":"","address":"bare.example","port":22,"user":"","group":"","tags":[],"jump":"",)"
      R"("key_path":"","password":false,"startup":"","auth":"no user"},)"
      R"({"id":"agent","label":"","address":"a.example","port":22,"user":"ann","group":"","tags":[],"jump":"",)"
      R"("key_path":"","password":false,"startup":"","auth":"agent"},)"
      R"({"id":"pw","label":"","address":"pw.example","port":22,"user":"pat","group":"","tags":[],"jump":"",)"
      R"("key_path":"","password":true,"startup":"","auth":"password"},)"
      R"({"id":"looped","label":"","address":"l.example","port":0,"user":"","group":"loop-a","tags":["x"],)"
      R"("jump":"","key_path":"","password":false,"startup":"s","auth":"!",)"
      R"("problem":"group \"loop-a\": cycle in parent chain","own":{"port":22,"user":"ann","key_path":"","jump":""}},)"
      R"({"id":"lost","label":"","address":"lost.example","port":0,"user":"","group":"","tags":[],"jump":"",)"
      R"("key_path":"","password":false,"startup":"","auth":"!","problem":"identity \"nobody\": not found",)"
      R"("own":{"port":22,"user":"","key_path":"","jump":""}})";
  // Group web has an empty name in the vault and is listed under its id. Prod, which has no
  // parent, gets "" for it, and the two looping groups are still listed as written.
  std::string groups = R"({"id":"prod","name":"Production","parent":""},{"id":"web","name":"web","parent":"prod"},)"
                       R"({"id":"loop-a","name":"Loop A","parent":"loop-b"},)"
                       R"({"id":"loop-b","name":"Loop B","parent":"loop-a"})";
  // A snippet with no tags or hosts gets empty arrays rather than missing keys.
  std::string snippets = R"({"id":"uptime","name":"Uptime","command":"uptime","tags":[],"hosts":[]},)"
                         R"({"id":"s2","name":"Disk","command":"df -h","tags":["ops"],"hosts":["web1","bare"]})";
  // A local tunnel is described as listen address → remote target, and a dynamic one as a socks5
  // listener with an empty remote host and port 0. The counters are all zero because nothing is
  // running.
  std::string tunnels =
      R"({"id":"web-8080","name":"","host":"web1","kind":"local","local_port":8080,"remote_host":"localhost",)"
      "\"remote_port\":80,\"describe\":\"127.0.0.1:8080 \u2192 localhost:80\",\"running\":false,\"active\":0,"
      R"("total":0,"in":0,"out":0},)"
      R"({"id":"socks","name":"SOCKS","host":"bastion","kind":"dynamic","local_port":1080,"remote_host":"",)"
      R"("remote_port":0,"describe":"socks5 127.0.0.1:1080","running":false,"active":0,"total":0,"in":0,"out":0})";
  // The theme comes from ui.theme in the vault. The vault and home paths are spliced in unescaped,
  // so this expectation holds only for paths that need no JSON escaping.
  EXPECT_EQ(r.body, "{\"hosts\":[" + hosts + "],\"groups\":[" + groups + "],\"snippets\":[" + snippets +
                        "],\"tunnels\":[" + tunnels +
                        "],\"locked\":false,\"vault_locked\":false,\"encrypted\":false,\"secrets_file\":false,"
                        "\"keychain\":false,\"theme\":\"dracula\","
                        "\"vault\":\"" +
                        p.VaultFile().string() + "\",\"home\":\"" + p.Home().string() + "\"}\n");
  // Reading the state writes nothing.
  EXPECT_EQ(testsupport::ReadFile(p.VaultFile()), richVault);
}

// A secrets file that nothing opens keeps "locked" true; no secrets file
// leaves it false.
TEST(State, LockedFollowsTheSecretsFile) {
  // The vault itself is plain, but a secrets file sealed with "master" now exists and no unlock
  // call is made.
  testsupport::TempDir home("api-state");
  writeVault(home.Path(), richVault);
  makeSecrets(home.Path(), "master", {{"pw_ops", "s3"}});
  Program p(QUILLOT_APP, home.Path());
  auto s = stateOf(p);
  EXPECT_TRUE(s["locked"].get<bool>());
  EXPECT_FALSE(s["vault_locked"].get<bool>());
  // All eight hosts are still listed while the secrets are locked; locking hides only the password
  // contents, not the hosts.
  EXPECT_EQ(s["hosts"].size(), 8u);
}

// The page asks a master passphrase twice while it is being chosen, and
// offers to remember it only where it can be: the document says whether
// the secrets file exists yet ("secrets_file") and whether a keychain is at
// hand ("keychain": the `security` tool on PATH), sealed vault or not.
TEST(State, SaysWhetherThePassphraseIsChosenAndCanBeRemembered) {
  // Each case fixes whether a secrets file exists, whether the vault is sealed with the
  // passphrase, and whether the program is started with a keychain available.
  struct Case {
    std::string name;
    bool secrets, sealed, keychain;
  } cases[] = {
      {"plain, no secrets file, no keychain", false, false, false},
      {"plain, a secrets file, no keychain", true, false, false},
      {"plain, no secrets file, a keychain", false, false, true},
      {"sealed, a secrets file, a keychain", true, true, true},
      {"sealed, no secrets file, no keychain", false, true, false},
  };
  // Each case gets its own temporary home and program, so no file or unlocked state carries over
  // from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home("api-state");
    // A sealed vault makes "vault_locked" true on its own, even when no secrets file sits beside
    // it.
    if (c.sealed)
      sealVault(home.Path(), "master", "hosts: []\n");
    else
      writeVault(home.Path(), "hosts: []\n");
    if (c.secrets) makeSecrets(home.Path(), "master", {{"pw_x", "s"}});
    // The keychain option decides what the program finds at start-up, and "keychain" in the state
    // is expected to mirror it exactly.
    Program p(QUILLOT_APP, home.Path(), {.keychain = c.keychain});
    auto s = stateOf(p);
    EXPECT_EQ(s["vault_locked"].get<bool>(), c.sealed);
    EXPECT_EQ(s["secrets_file"].get<bool>(), c.secrets);
    EXPECT_EQ(s["keychain"].get<bool>(), c.keychain);
  }

  // The first password stored makes the secrets file.
  testsupport::TempDir home("api-state");
  // The single host uses an identity that has a username but no password_ref, so nothing in the
  // vault needs a secret yet.
  writeVault(home.Path(), "hosts:\n  - id: a\n    address: a.example\n    identity: ia\nidentities:\n  - id: ia\n    username: u\n");
  Program p(QUILLOT_APP, home.Path());
  EXPECT_FALSE(stateOf(p)["secrets_file"].get<bool>());
  // Unlocking succeeds with no secrets file present; the passphrase is taken as the one being
  // chosen.
  ASSERT_EQ(p.Call("POST", "/api/unlock", R"({"passphrase":"master passphrase"})").code, 200);
  // Unlocking alone creates no file, so the page can still tell that the passphrase has not yet
  // been saved anywhere.
  EXPECT_FALSE(stateOf(p)["secrets_file"].get<bool>());
  // Storing the first password is the step that writes the secrets file, which is why
  // "secrets_file" turns true only after this call.
  ASSERT_EQ(p.Call("POST", "/api/hosts/a/password", R"({"password":"pw"})").code, 200);
  EXPECT_TRUE(stateOf(p)["secrets_file"].get<bool>());
}

}  // namespace

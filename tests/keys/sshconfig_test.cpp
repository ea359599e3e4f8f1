// "POST /api/import": the hosts of a hand-written ~/.ssh/config added to the
// vault through the running program.
#include <sys/stat.h>

#include <chrono>

#include "helpers.h"

namespace keystest {
namespace {

fs::path vaultOf(const fs::path& home) { return home / ".config" / "quillot" / "vault.yaml"; }

void writeConfig(const fs::path& home, const std::string& text) {
  fs::create_directories(home / ".ssh");
  ts::WriteFile(home / ".ssh" / "config", text);
}

TEST(ImportConfig, HostsOfTheConfigJoinTheVault) {
  ts::TempDir home("keys-config");
  fs::create_directories(vaultOf(home.Path()).parent_path());
  ts::WriteFile(vaultOf(home.Path()),
                "version: 1\n"
                "hosts:\n"
                "  - id: saved\n"
                "    address: db.internal\n");
  fs::create_directories(home.Path() / ".ssh");
  ts::WriteFile(home.Path() / ".ssh" / "config",
                "# hand-written\n"
                "Host *\n"
                "  User everyone\n"
                "Host Web\n"
                "  HostName %h.example.com\n"
                "  User deploy\n"
                "  Port 2222\n"
                "  IdentityFile ~/.ssh/id_web\n"
                "  IdentityFile ~/.ssh/second\n"
                "Host db.internal\n"  // the address of a saved host
                "  User admin\n"
                "Host Bastion\n"
                "  HostName 192.0.2.1\n"
                "  User admin\n"
                "Host App1 app2 !never\n"
                "  ProxyJump Bastion,other\n"
                "Host web\n"  // Web again, once lower-cased
                "  HostName elsewhere\n");
  ts::Program p(QUILLOT_APP, home.Path());

  auto r = p.Call("POST", "/api/import", "{\"ignored\": true}");
  ASSERT_EQ(r.code, 200) << r.body;
  const json answer = body(r);
  EXPECT_EQ(answer.begin().key(), "added");
  EXPECT_EQ(answer["added"], 4);
  const json hosts = answer["state"]["hosts"];
  ASSERT_EQ(hosts.size(), 5u);
  const auto view = [&](size_t i) {
    const json& h = hosts[i];
    return fmt::format("{} {} {} {} {} {} {}", h["id"].get<std::string>(), h["address"].get<std::string>(),
                       h["port"].get<int>(), h["user"].get<std::string>(), h["jump"].get<std::string>(),
                       h["key_path"].get<std::string>(), h["auth"].get<std::string>());
  };
  EXPECT_EQ(view(0), "saved db.internal 22    no user");
  EXPECT_EQ(view(1), "web Web.example.com 2222 deploy  ~/.ssh/id_web key");
  EXPECT_EQ(view(2), "bastion 192.0.2.1 22 admin   agent");
  EXPECT_EQ(view(3), "app1 App1 22  bastion  no user");
  EXPECT_EQ(view(4), "app2 app2 22  bastion  no user");

  // Saved: the vault file holds them, with the identities.
  const std::string vault = ts::ReadFile(vaultOf(home.Path()));
  for (const std::string want : {"id: web", "id: id_web", "id: bastion", "id: id_bastion", "id: app2", "jump: bastion"})
    EXPECT_NE(vault.find(want), std::string::npos) << want << "\n" << vault;
  EXPECT_EQ(vault.find("id_app1"), std::string::npos);

  // Again: nothing new, and the vault is not written.
  const auto written = fs::last_write_time(vaultOf(home.Path()));
  r = p.Call("POST", "/api/import");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(body(r)["added"], 0);
  EXPECT_EQ(body(r)["state"]["hosts"].size(), 5u);
  EXPECT_EQ(fs::last_write_time(vaultOf(home.Path())), written);
  EXPECT_EQ(ts::ReadFile(vaultOf(home.Path())), vault);
}

// The IDs of the hosts in a state document.
std::vector<std::string> hostIDs(const json& state) {
  std::vector<std::string> ids;
  for (const auto& h : state["hosts"]) ids.push_back(h["id"]);
  return ids;
}

// A value that is not UTF-8 (a Latin-1 "jörg") never reaches the vault: the
// import is refused with its line, and the vault stays one that every later
// edit saves.
TEST(ImportConfig, TextThatIsNotUTF8IsRefusedWithItsLine) {
  ts::TempDir home("keys-config-latin1");
  writeConfig(home.Path(),
              "# J\xf6rg's machines\n"
              "Host fine\n"
              "Host home\n"
              "  HostName home.example\n"
              "  User j\xf6rg\n");
  ts::Program p(QUILLOT_APP, home.Path());

  auto r = p.Call("POST", "/api/import");
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(errorOf(r), (home.Path() / ".ssh" / "config").string() + ": line 5: User \"j\\xf6rg\" is not valid UTF-8");
  EXPECT_EQ(hostIDs(body(p.Call("GET", "/api/state"))), std::vector<std::string>{});

  r = p.Call("POST", "/api/hosts", json{{"address", "db.example"}, {"label", "db"}}.dump());
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_NE(ts::ReadFile(vaultOf(home.Path())).find("address: db.example"), std::string::npos);

  // Saved as UTF-8, the same file imports.
  writeConfig(home.Path(), "Host home\n  User j\xc3\xb6rg\n");
  r = p.Call("POST", "/api/import");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(body(r)["added"], 1);
  EXPECT_NE(ts::ReadFile(vaultOf(home.Path())).find("username: j\xc3\xb6rg"), std::string::npos);
}

// "Host ." and "Host .." would make hosts that no /api/hosts/{id} path can
// name (a browser folds the dot segments away): they are left out, and the
// answer names each with the host editor's reason.
TEST(ImportConfig, AliasesNoHostIDCanHoldAreNamedWithTheirReason) {
  ts::TempDir home("keys-config-dots");
  writeConfig(home.Path(), "Host . ..\n  User dots\nHost Web\n  User deploy\n");
  ts::Program p(QUILLOT_APP, home.Path());

  auto r = p.Call("POST", "/api/import");
  ASSERT_EQ(r.code, 200) << r.body;
  const json answer = body(r);
  EXPECT_EQ(answer["added"], 1);
  const std::string reason = "A host ID cannot be \".\" or \"..\".";
  json skipped = json::array();
  for (const std::string alias : {".", ".."}) skipped.push_back(json::object({{"alias", alias}, {"reason", reason}}));
  EXPECT_EQ(answer["skipped"], skipped);
  EXPECT_EQ(hostIDs(answer["state"]), std::vector<std::string>{"web"});
  const std::string vault = ts::ReadFile(vaultOf(home.Path()));
  EXPECT_EQ(vault.find("id: ."), std::string::npos) << vault;
  EXPECT_EQ(vault.find("dots"), std::string::npos) << vault;

  // The one that was added is the editor's like any other.
  r = p.Call("PUT", "/api/hosts/web", json{{"address", "web.example"}, {"label", "Web"}}.dump());
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(p.Call("DELETE", "/api/hosts/web").code, 200);
  EXPECT_EQ(body(p.Call("POST", "/api/import"))["skipped"].size(), 2u);
}

// An import whose save fails leaves nothing behind in memory: the hosts it
// added are gone from the state, and the next edit saves without them.
TEST(ImportConfig, AnImportThatIsNotSavedLeavesNoTrace) {
  ts::TempDir home("keys-config-unsaved");
  writeConfig(home.Path(), "Host web\n  User deploy\nHost db\n");
  ts::Program p(QUILLOT_APP, home.Path());
  ASSERT_EQ(p.Call("POST", "/api/hosts", json{{"address", "first.example"}}.dump()).code, 200);
  const std::string saved = ts::ReadFile(vaultOf(home.Path()));

  // A folder that is not empty in the vault's place: the save cannot rename
  // its new file over it.
  fs::rename(vaultOf(home.Path()), home.Path() / "vault.saved");
  fs::create_directories(vaultOf(home.Path()) / "inside");
  auto r = p.Call("POST", "/api/import");
  EXPECT_EQ(r.code, 500) << r.body;
  const json state = body(p.Call("GET", "/api/state"));
  EXPECT_EQ(hostIDs(state).size(), 1u) << state.dump();
  EXPECT_EQ(state["hosts"][0]["address"], "first.example");

  fs::remove_all(vaultOf(home.Path()));
  fs::rename(home.Path() / "vault.saved", vaultOf(home.Path()));
  ASSERT_EQ(p.Call("POST", "/api/theme", json{{"theme", "light"}}.dump()).code, 200);
  const std::string after = ts::ReadFile(vaultOf(home.Path()));
  EXPECT_EQ(after.find("id: web"), std::string::npos) << after;
  EXPECT_EQ(after.find("id_web"), std::string::npos) << after;

  r = p.Call("POST", "/api/import");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(body(r)["added"], 2);
}

// Values that OpenSSH reads specially: "ProxyJump none" is no jump host, and
// a port it refuses is left out.
TEST(ImportConfig, NoJumpHostAndPortsOpenSSHRefuses) {
  ts::TempDir home("keys-config-none");
  writeConfig(home.Path(),
              "Host direct\n  ProxyJump none\n  Port 99999\n"
              "Host negative\n  Port -1\n"
              "Host kept\n  Port 2200\n  Port 0\n  ProxyJump Gate\n");
  ts::Program p(QUILLOT_APP, home.Path());
  auto r = p.Call("POST", "/api/import");
  ASSERT_EQ(r.code, 200) << r.body;
  std::vector<std::string> seen;
  const json answer = body(r);
  for (const auto& h : answer["state"]["hosts"])
    seen.push_back(
        fmt::format("{} {} [{}]", h["id"].get<std::string>(), h["port"].get<int>(), h["jump"].get<std::string>()));
  EXPECT_EQ(seen, (std::vector<std::string>{"direct 22 []", "negative 22 []", "kept 2200 [gate]"}));
  EXPECT_EQ(ts::ReadFile(vaultOf(home.Path())).find("none"), std::string::npos);
}

// Only a regular file is read: a FIFO in its place is an error at once, and
// the server is free for the next request.
TEST(ImportConfig, NothingButARegularFile) {
  ts::TempDir home("keys-config-fifo");
  ts::Program p(QUILLOT_APP, home.Path());
  auto r = p.Call("POST", "/api/import");
  ASSERT_EQ(r.code, 200) << r.body;  // no config at all
  EXPECT_EQ(body(r)["added"], 0);

  const fs::path config = home.Path() / ".ssh" / "config";
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  r = p.Call("POST", "/api/import");
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(errorOf(r), "open " + config.string() + ": not a regular file (a FIFO)");
  EXPECT_EQ(p.Call("GET", "/api/state").code, 200);

  fs::remove(config);
  fs::create_symlink("/dev/zero", config);
  r = p.Call("POST", "/api/import");
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(errorOf(r), "open " + config.string() + ": not a regular file (a device)");

  fs::remove(config);
  ts::WriteFile(config, "Host big\n" + std::string(1 << 20, '#'));
  r = p.Call("POST", "/api/import");
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(errorOf(r), "read " + config.string() + ": larger than 1048576 bytes");
}

}  // namespace
}  // namespace keystest

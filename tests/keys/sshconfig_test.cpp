// "POST /api/import": the hosts of a hand-written ~/.ssh/config added to the
// vault through the running program.
#include <sys/stat.h>

#include <chrono>

#include "helpers.h"

namespace keystest {
namespace {

fs::path vaultOf(const fs::path& home) { return home / ".config" / "quillot" / "vault.yaml"; }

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

#include <gtest/gtest.h>

#include "gui/app/ids.h"
#include "gui/import.h"

namespace gui {
namespace {

store::Store vaultWith(std::vector<model::Host> hosts, std::vector<model::Identity> identities = {}) {
  store::Store s = store::Empty("/nonexistent/vault.yaml");
  s.Vault().Hosts = std::move(hosts);
  s.Vault().Identities = std::move(identities);
  return s;
}

const model::Host* host(const store::Store& s, const std::string& id) {
  for (const auto& h : s.Vault().Hosts)
    if (h.ID == id) return &h;
  return nullptr;
}

TEST(Import, LowerText) {
  EXPECT_EQ(lowerText("Web-01.LAN"), "web-01.lan");
  EXPECT_EQ(lowerText("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");      // ÉTÉ
  EXPECT_EQ(lowerText("\xe2\x84\xaa"), "k");                          // the Kelvin sign
  EXPECT_EQ(lowerText("\xce\xa3\xce\x9f"), "\xcf\x83\xce\xbf");        // ΣΟ
  EXPECT_EQ(lowerText("A\xff" "B"), "a\xff" "b");                    // bytes that are not UTF-8 stay
}

TEST(Import, EntriesBecomeHostsAndIdentities) {
  auto parsed = sshconfig::Parse(
      "Host Web\n"
      "  HostName %h.lan\n"
      "  User deploy\n"
      "  Port 2222\n"
      "Host a b\n"
      "  IdentityFile ~/.ssh/id_a\n"
      "  ProxyJump Gateway,other\n"
      "Host web\n"  // the same as Web once lower-cased: skipped
      "  HostName elsewhere\n"
      "Host * !x\n"
      "  User nobody\n"
      "Host Plain\n"
      "Host known\n"  // the address of a saved host
      "Host jumpy\n"
      "  ProxyJump Admin@Gate:2200\n");
  ASSERT_FALSE(parsed.err);
  auto s = vaultWith({{.ID = "saved", .Address = "known"}});
  EXPECT_EQ(importHosts(s, parsed.hosts).added, 5);

  std::vector<std::string> ids;
  for (const auto& h : s.Vault().Hosts) ids.push_back(h.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"saved", "web", "a", "b", "plain", "jumpy"}));

  const auto* web = host(s, "web");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->Address, "Web.lan");
  ASSERT_TRUE(web->Endpoint);
  ASSERT_EQ(web->Endpoint->size(), 1u);
  EXPECT_EQ((*web->Endpoint)[0].Type, "ssh");
  EXPECT_EQ((*web->Endpoint)[0].Port, 2222);
  EXPECT_EQ(web->Identity, "id_web");
  EXPECT_EQ(web->Jump, "");

  const auto* b = host(s, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Address, "b");
  EXPECT_EQ((*b->Endpoint)[0].Port, 22);  // written out even when it is 22
  EXPECT_EQ(b->Jump, "gateway");
  EXPECT_EQ(host(s, "jumpy")->Jump, "admin@gate:2200");

  const auto* plain = host(s, "plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Address, "Plain");
  EXPECT_EQ(plain->Identity, "");

  ASSERT_EQ(s.Vault().Identities.size(), 3u);
  EXPECT_EQ(s.Vault().Identities[0], (model::Identity{.ID = "id_web", .Username = "deploy"}));
  EXPECT_EQ(s.Vault().Identities[1], (model::Identity{.ID = "id_a", .Username = "", .KeyPath = "~/.ssh/id_a"}));
  EXPECT_EQ(s.Vault().Identities[2].ID, "id_b");

  // Again: nothing new.
  EXPECT_EQ(importHosts(s, parsed.hosts).added, 0);
  EXPECT_EQ(s.Vault().Hosts.size(), 6u);
}

// An entry is skipped when its alias names a host the same import added
// earlier, by ID or by address, as it is for the hosts saved before.
TEST(Import, HostsAddedEarlierInTheImportCount) {
  auto parsed = sshconfig::Parse(
      "Host gate\n  HostName relay\n  User a\n"
      "Host relay\n  User b\n"        // the address of gate
      "Host GATE\n  User c\n"         // the ID of gate
      "Host saved-address other\n");   // the address of a saved host, then a new one
  ASSERT_FALSE(parsed.err);
  auto s = vaultWith({{.ID = "s", .Address = "saved-address", .Label = "Saved"}},
                     {{.ID = "id_gate", .Username = "old"}});
  EXPECT_EQ(importHosts(s, parsed.hosts).added, 2);
  std::vector<std::string> ids;
  for (const auto& h : s.Vault().Hosts) ids.push_back(h.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"s", "gate", "other"}));
  ASSERT_EQ(s.Vault().Identities.size(), 1u);
  EXPECT_EQ(s.Vault().Identities[0], (model::Identity{.ID = "id_gate", .Username = "a"}));
}

// A host deleted from the vault comes back; the identity it left behind is
// replaced, not doubled.
TEST(Import, ReplacesAnIdentityLeftBehind) {
  auto parsed = sshconfig::Parse("Host db\n  User admin\n");
  auto s = vaultWith({}, {{.ID = "id_db", .Username = "old", .KeyPath = "~/.ssh/old"}, {.ID = "other"}});
  EXPECT_EQ(importHosts(s, parsed.hosts).added, 1);
  ASSERT_EQ(s.Vault().Identities.size(), 2u);
  EXPECT_EQ(s.Vault().Identities[0], (model::Identity{.ID = "id_db", .Username = "admin"}));
}

// An alias the host editor would refuse as an ID is left out with the
// editor's reason: "." and ".." are dot segments that a browser folds out of
// /api/hosts/{id}, so such a host could never be opened, edited or deleted.
TEST(Import, AliasesNoHostIDCanHoldAreSkippedWithTheirReason) {
  auto parsed = sshconfig::Parse(
      "Host . web ..\n"
      "  User deploy\n"
      "Host a/b\n"
      "Host .hidden ...\n");
  ASSERT_FALSE(parsed.err);
  auto s = vaultWith({});
  const Imported done = importHosts(s, parsed.hosts);
  EXPECT_EQ(done.added, 3);
  std::vector<std::string> ids;
  for (const auto& h : s.Vault().Hosts) ids.push_back(h.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"web", ".hidden", "..."}));
  ASSERT_EQ(s.Vault().Identities.size(), 1u);
  EXPECT_EQ(s.Vault().Identities[0].ID, "id_web");
  const std::string dots(hostIDRefusal("..")), slash(hostIDRefusal("a/b"));
  EXPECT_EQ(dots, "A host ID cannot be \".\" or \"..\".");
  EXPECT_EQ(done.skipped, (std::vector<skippedAlias>{{".", dots}, {"..", dots}, {"a/b", slash}}));

  // Every time: they are never added.
  const Imported again = importHosts(s, parsed.hosts);
  EXPECT_EQ(again.added, 0);
  EXPECT_EQ(again.skipped, done.skipped);
}

}  // namespace
}  // namespace gui

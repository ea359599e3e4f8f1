/*
 * Exercises the vault's YAML form end to end: ToYAML's exact layout and quoting, FromYAML's
 * acceptance of forms from other writers, its refusals with line numbers, the alias budgets, merge
 * keys, explicit tags, natural key order, and round trips of hand-picked and random vaults.
 * TextMapFromYAML and YAMLMapEntry are tested as a pair, and deep nesting must fail without a
 * crash. mustWrite and mustRead report a failure without stopping the test and hand back an empty
 * result, so later checks still run.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "model/model.h"

namespace model {
namespace {

// FromCivil's offset defaults to 0, so every time built here is UTC and formats with a Z.
Time at(int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0, int64_t ns = 0) {
  return Time::FromCivil(y, mo, d, h, mi, s, ns);
}

// EXPECT rather than ASSERT: a refused vault marks the test failed and yields an empty string, so
// the comparisons that follow fail too instead of aborting.
std::string mustWrite(const Vault& v) {
  auto r = ToYAML(v);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : std::string();
}

// Same pattern as mustWrite; a failed read gives a default Vault.
Vault mustRead(std::string_view text) {
  auto r = FromYAML(text);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : Vault{};
}

TEST(HostTitle, LabelElseAddress) {
  Host h{.ID = "a", .Address = "10.0.0.1"};
  // With no label the address is the title; once Label is set it wins.
  EXPECT_EQ(h.Title(), "10.0.0.1");
  h.Label = "db";
  EXPECT_EQ(h.Title(), "db");
}

TEST(VaultYAML, EmptyVaultIsTwoLines) {
  // With every list empty only version and updated_at are written, and the 250 ms fraction trims
  // to ".25".
  Vault v{.Version = 1, .UpdatedAt = at(2025, 3, 4, 5, 6, 7, 250'000'000)};
  EXPECT_EQ(mustWrite(v), "version: 1\nupdated_at: 2025-03-04T05:06:07.25Z\n");
}

TEST(VaultYAML, WritesTheDocumentForm) {
  Vault v;
  v.Version = 1;
  v.UpdatedAt = at(2025, 1, 2, 3, 4, 5);
  v.UI.Theme = "dracula";
  // Env keys go in as B, A10, A9 but are written A9, A10, B: natural order, with digits compared
  // by value.
  v.Groups.push_back(Group{.ID = "prod",
                           .Name = "Production",
                           .Parent = "all",
                           .Identity = "ops",
                           .Jump = "bastion",
                           .Env = std::map<std::string, std::string>{{"B", "x"}, {"A10", "1"}, {"A9", "true"}},
                           .UpdatedAt = at(2025, 1, 1)});
  v.Hosts.push_back(Host{.ID = "web",
                         .Address = "10.0.0.1",
                         .Label = "Web server",
                         .Group = "prod",
                         .Tags = std::vector<std::string>{"a", "123"},
                         .Endpoint = std::vector<Endpoint>{{.Type = "ssh", .Port = 2222}, {.Type = "mosh"}},
                         .Identity = "id_web",
                         .Jump = "bastion",
                         .Env = std::map<std::string, std::string>{{"LANG", "C"}},
                         .StartupSnippet = "uptime",
                         .AgentForwarding = true,
                         .UpdatedAt = at(2025, 1, 1, 0, 0, 0, 1)});
  // This host's empty ID and Address are still written, as "", while other empty fields, such as
  // the identity's Name and zero times, are left out of the text below.
  v.Hosts.push_back(Host{.ID = "", .Address = ""});
  v.Identities.push_back(Identity{.ID = "ops", .Username = "root", .KeyPath = "~/.ssh/id_ed25519",
                                  .PasswordRef = "pw_ops"});
  v.Snippets.push_back(Snippet{.ID = "up", .Name = "Up", .Command = "uptime\nw", .Hosts = std::vector<std::string>{
                                                                                     "web"}});
  v.Tunnels.push_back(Tunnel{.ID = "t", .Host = "web", .Kind = "local", .LocalPort = 8080, .RemoteHost = "localhost",
                             .RemotePort = 80});
  v.Tombstones.push_back(Tombstone{.Kind = "host", .ID = "old", .DeletedAt = at(2024, 12, 1)});
  // Some texts come out double-quoted ("true", "1", "123", the address) and the command's line
  // break is written as \n inside a double-quoted scalar; list items sit four spaces in under
  // their key.
  const std::string want =
      "version: 1\n"
      "updated_at: 2025-01-02T03:04:05Z\n"
      "ui:\n"
      "    theme: dracula\n"
      "groups:\n"
      "    - id: prod\n"
      "      name: Production\n"
      "      parent: all\n"
      "      identity: ops\n"
      "      jump: bastion\n"
      "      env:\n"
      "        A9: \"true\"\n"
      "        A10: \"1\"\n"
      "        B: x\n"
      "      updated_at: 2025-01-01T00:00:00Z\n"
      "hosts:\n"
      "    - id: web\n"
      "      address: \"10.0.0.1\"\n"
      "      label: Web server\n"
      "      group: prod\n"
      "      tags:\n"
      "        - a\n"
      "        - \"123\"\n"
      "      endpoints:\n"
      "        - type: ssh\n"
      "          port: 2222\n"
      "        - type: mosh\n"
      "      identity: id_web\n"
      "      jump: bastion\n"
      "      env:\n"
      "        LANG: C\n"
      "      startup_snippet: uptime\n"
      "      agent_forwarding: true\n"
      "      updated_at: 2025-01-01T00:00:00.000000001Z\n"
      "    - id: \"\"\n"
      "      address: \"\"\n"
      "identities:\n"
      "    - id: ops\n"
      "      username: root\n"
      "      key_path: ~/.ssh/id_ed25519\n"
      "      password_ref: pw_ops\n"
      "snippets:\n"
      "    - id: up\n"
      "      name: Up\n"
      "      command: \"uptime\\nw\"\n"
      "      hosts:\n"
      "        - web\n"
      "tunnels:\n"
      "    - id: t\n"
      "      host: web\n"
      "      kind: local\n"
      "      local_port: 8080\n"
      "      remote_host: localhost\n"
      "      remote_port: 80\n"
      "tombstones:\n"
      "    - kind: host\n"
      "      id: old\n"
      "      deleted_at: 2024-12-01T00:00:00Z\n";
  EXPECT_EQ(mustWrite(v), want);
  // Reading the exact text back must give an equal vault, so writer and reader agree on every
  // field.
  EXPECT_EQ(mustRead(want), v);
}

TEST(VaultYAML, EmptyListsAreLeftOutButExplicitEmptyReadsPresent) {
  // Tags and Env here are present but empty; the writer leaves them out, so they read back absent.
  // Only text that writes [] or {} yields a present, empty value, endpoints included.
  Vault v;
  v.Hosts.push_back(Host{.ID = "h", .Address = "a", .Tags = std::vector<std::string>{},
                         .Env = std::map<std::string, std::string>{}});
  EXPECT_EQ(mustWrite(v), "version: 0\nhosts:\n    - id: h\n      address: a\n");
  Vault back = mustRead(mustWrite(v));
  EXPECT_FALSE(back.Hosts.at(0).Tags.has_value());
  EXPECT_FALSE(back.Hosts.at(0).Env.has_value());
  Vault explicitEmpty = mustRead("hosts:\n  - id: h\n    tags: []\n    env: {}\n    endpoints: []\n");
  ASSERT_TRUE(explicitEmpty.Hosts.at(0).Tags.has_value());
  EXPECT_TRUE(explicitEmpty.Hosts.at(0).Tags->empty());
  EXPECT_TRUE(explicitEmpty.Hosts.at(0).Env.has_value());
  EXPECT_TRUE(explicitEmpty.Hosts.at(0).Endpoint.has_value());
}

TEST(VaultYAML, ReadingIgnoresUnknownKeysAndKeepsStart) {
  Vault start;
  start.Version = 1;
  // Start's Version survives because the text sets no version; the unknown key notes is dropped
  // and not written again. Empty text and comment-only text hold no document, so start comes back
  // as given.
  Vault v = *FromYAML("hosts:\n  - id: a\n    address: x\n    notes: hello\n", start);
  EXPECT_EQ(v.Version, 1);
  ASSERT_EQ(v.Hosts.size(), 1u);
  EXPECT_EQ(mustWrite(v).find("notes"), std::string::npos);
  EXPECT_EQ(FromYAML("", start)->Version, 1);
  EXPECT_EQ(FromYAML("# only a comment\n", start)->Version, 1);
}

TEST(VaultYAML, ReadingAcceptsYamlForms) {
  // Forms another writer may use: a bare date read as midnight UTC, flow collections, the plain
  // 123 taken as the text "123", True, a hex port (0x16 is 22), a quoted lenient time with offset
  // -5, and an alias that repeats a whole tunnel, which yields two tunnels.
  Vault v = mustRead(
      "version: 1\n"
      "updated_at: 2002-12-14\n"
      "hosts: [{id: a, address: 10.0.0.1, label: 123, agent_forwarding: True,\n"
      "         endpoints: [{type: ssh, port: 0x16}], updated_at: '2001-12-14 21:59:43.10 -5'}]\n"
      "tunnels:\n"
      "- &t {id: t1, host: a, kind: local, local_port: 8080}\n"
      "- *t\n");
  EXPECT_EQ(v.UpdatedAt.Format(), "2002-12-14T00:00:00Z");
  ASSERT_EQ(v.Hosts.size(), 1u);
  EXPECT_EQ(v.Hosts[0].Address, "10.0.0.1");
  EXPECT_EQ(v.Hosts[0].Label, "123");
  EXPECT_TRUE(v.Hosts[0].AgentForwarding);
  EXPECT_EQ(v.Hosts[0].Endpoint->at(0).Port, 22);
  EXPECT_EQ(v.Hosts[0].UpdatedAt.Format(), "2001-12-14T21:59:43.1-05:00");
  ASSERT_EQ(v.Tunnels.size(), 2u);
  EXPECT_EQ(v.Tunnels[1].LocalPort, 8080);
}

TEST(VaultYAML, EveryEscapeReadsAsTheUTF8OfItsCodePoint) {
  struct Case {
    const char* text;  // the label's scalar as written
    std::string want;
  } cases[] = {
      {R"("\N")", "\u0085"},
      {R"("\_")", "\u00a0"},
      {R"("\L")", "\u2028"},
      {R"("\P")", "\u2029"},
      {R"("a\Nb\_c")", "a\u0085b\u00a0c"},
      {R"("\x85\xA0\u00e0\U0001F600")", "\u0085\u00a0\u00e0\U0001F600"},
      {R"("\u00e0\N\xe9\_")", "\u00e0\u0085\u00e9\u00a0"},
      {R"("\0\a\b\t\n\v\f\r\e\ \"\/\\")", std::string("\0\a\b\t\n\v\f\r\x1b \"/\\", 13)},
      // Plain and single-quoted text keeps its backslashes and its bytes.
      {R"('\N \_')", "\\N \\_"},
      {"\u00e0\u0085\u00a0", "\u00e0\u0085\u00a0"},
  };
  // yaml-cpp hands \N and \_ over as lone bytes, and the reader turns them into the UTF-8 of
  // U+0085 and U+00A0; \x85 and \xA0 written as escapes must give the same. The control-character
  // case is built with an explicit length of 13 so its leading NUL is kept. Each value read must
  // also be accepted by ToYAML, which refuses invalid UTF-8.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Vault v = mustRead(std::string("hosts:\n  - id: a\n    address: x\n    label: ") + c.text + "\n");
    ASSERT_EQ(v.Hosts.size(), 1u);
    EXPECT_EQ(v.Hosts[0].Label, c.want);
    EXPECT_TRUE(ToYAML(v));
  }
}

TEST(VaultYAML, FileOfAnotherYamlWriterLoadsAndSavesAgain) {
  // Written by PyYAML, which escapes U+0085, U+00A0, U+2028 and U+2029 as
  // \N, \_, \L and \P in double-quoted scalars.
  std::ifstream f(std::string(QUILLOT_SOURCE_DIR) + "/internal/model/testdata/pyyaml_escapes.yaml");
  std::stringstream text;
  text << f.rdbuf();
  // The ASSERT makes sure the fixture really holds the \N escape the test is about before anything
  // is read.
  ASSERT_NE(text.str().find(R"(\N)"), std::string::npos);
  Vault v = mustRead(text.str());
  ASSERT_EQ(v.Hosts.size(), 1u);
  EXPECT_EQ(v.Hosts[0].Label, "next\u0085line no\u00a0break line\u2028sep para\u2029sep caf\u00e9");
  EXPECT_EQ(*v.Hosts[0].Env, (std::map<std::string, std::string>{{"NEL\u0085", "nbsp\u00a0"}}));
  // The decoded label and env key are written again and must read back equal, so such a file
  // survives a load and a save.
  auto again = ToYAML(v);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(mustRead(*again), v);
}

// Notes on the cases: a quoted '1' is no integer, since only plain or !!int scalars are;
// 99999999999999999999 exceeds int64; yes is not one of the true/false spellings; a top-level
// sequence is no record; invalid UTF-8 is caught before parsing; a self-containing alias is
// refused while the tree is built, before any key is looked at, so even the ignored key notes
// fails.
TEST(VaultYAML, UnreadableDocuments) {
  struct Case {
    const char* text;
    const char* want;  // part of the failure text
  } cases[] = {
      {"hosts:\n  - id: a\n    id: b\n", "line 3: mapping key \"id\" already defined"},
      {"version: 1\nversion: 2\n", "mapping key \"version\" already defined"},
      {"hosts:\n  - id: a\n    env: {A: 1, A: 2}\n", "mapping key \"A\" already defined"},
      {"version: one\n", "cannot read \"one\" as the integer of version"},
      {"version: '1'\n", "as the integer of version"},
      {"version: 99999999999999999999\n", "as the integer"},
      {"hosts:\n  - id: [a]\n", "cannot read a sequence as the text of id"},
      {"hosts: {id: a}\n", "cannot read a mapping as the list hosts"},
      {"hosts:\n  - agent_forwarding: yes\n", "as the true/false of agent_forwarding"},
      {"updated_at: tomorrow\n", "as the time of updated_at"},
      {"hosts:\n  - tags: x\n", "as the list tags"},
      {"- a\n- b\n", "as a record of the vault"},
      {"hosts: [\n", "yaml: line"},
      {"a: b\n---\nc: d\n", "more than one document"},
      {"key: \"\xff\"\n", "invalid UTF-8"},
      // A collection that holds an alias of itself is refused, even under a
      // key that is otherwise ignored.
      {"notes: &n [*n]\n", "line 1: anchor's value contains itself"},
      {"hosts:\n  - &b {id: x, env: *b}\n", "contains itself"},
  };
  for (const auto& c : cases) {
    auto r = FromYAML(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << c.text << " gave " << r.error().Text();
  }
}

TEST(VaultYAML, AliasBombIsRefused) {
  // Nine levels of ten aliases: a0 holds 10 scalars and a8 stands for 10^9 of them, yet the tree
  // stays small because aliases share the anchored node.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i)
    text += fmt::format("a{1}: &a{1} [*a{0}, *a{0}, *a{0}, *a{0}, *a{0}, *a{0}, *a{0}, *a{0}, *a{0}, *a{0}]\n", i - 1, i);
  text += "hosts:\n  - tags: *a8\n";
  // The reader meets a sequence as the first item of tags and refuses it there, well before the
  // node budget of 10'000'000 would stop the expansion.
  auto r = FromYAML(text);
  // Either way it must answer quickly; a bomb under a list of texts is refused.
  ASSERT_FALSE(r);
}

TEST(VaultYAML, AliasesOfALongTextAreBoundedByBytes) {
  // A few hundred kilobytes that alias one 64 KiB text a thousand times ask
  // for 64 MiB: refused with the reader's error, wherever the aliases sit.
  const std::string anchor = "long: &t " + std::string(64 << 10, 'x') + "\n";
  std::string many;
  for (int i = 0; i < 1000; ++i) many += i ? ", *t" : "*t";
  std::string envMany;
  // K0 to K999 keep the env keys distinct, so the failure comes from the budget and not from a
  // repeated key.
  for (int i = 0; i < 1000; ++i) envMany += fmt::format("{}K{}: *t", i ? ", " : "", i);
  const std::string host = "hosts:\n  - id: a\n    address: x\n";
  // Worked numbers: each alias read adds the 65'536 bytes of the long text, against a budget of
  // the text's own size plus 32 MiB, about 33.6 million bytes, so the read fails near the 513th of
  // the 1000 aliases. The key long itself is never read.
  for (const std::string& text : {anchor + host + "    tags: [" + many + "]\n",
                                  anchor + host + "    env: {" + envMany + "}\n",
                                  anchor + "snippets:\n  - {id: s, name: n, command: x, hosts: [" + many + "]}\n"}) {
    auto r = FromYAML(text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("document expands too far (aliases)"), std::string::npos) << r.error().Text();
  }
  // TextMapFromYAML uses the same reader and budget, so 1000 aliases of the long text fail there
  // too.
  auto m = TextMapFromYAML("a: &t " + std::string(64 << 10, 'x') + "\n" + [&] {
    std::string out;
    for (int i = 0; i < 1000; ++i) out += fmt::format("k{}: *t\n", i);
    return out;
  }());
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Text().find("document expands too far (aliases)"), std::string::npos) << m.error().Text();

  // A long text read once, and short texts aliased often, still read.
  auto once = FromYAML(anchor + host + "    label: *t\n");
  // One read of 64 KiB sits well inside the budget, and 1000 aliases of a three-byte text add only
  // 3000 bytes.
  ASSERT_TRUE(once) << once.error().Text();
  EXPECT_EQ(once->Hosts[0].Label.size(), 64u << 10);
  auto shortOnes = FromYAML("s: &t abc\n" + host + "    tags: [" + many + "]\n");
  ASSERT_TRUE(shortOnes) << shortOnes.error().Text();
  EXPECT_EQ(shortOnes->Hosts[0].Tags->size(), 1000u);
}

// Merge keys ("<<") are honoured in every list of records, in endpoints and
// env maps: a record gets what it merges and does not set itself (of two
// merged mappings, the earlier counts), merges nest, and a save writes the
// merged values out, so that the next load finds the same records.
TEST(VaultYAML, MergeKeysAreHonouredAndKeptBySaving) {
  // defaults is a key the vault ignores and only carries anchors. Expected: g2 takes Name and Env
  // from g1 but keeps its ID; h1 merges net then more, so group is prod from the earlier one; the
  // second endpoint overrides port with 2200; env's own A=9 beats the merged A=0; i3 reaches base
  // through i2's merge and sets key_path to empty.
  const std::string text =
      "defaults:\n"
      "  net: &net {address: 10.0.0.1, group: prod, env: {A: '1'}}\n"
      "  more: &more {label: Web, group: other, agent_forwarding: true}\n"
      "groups:\n"
      "  - &g {id: g1, name: Prod, env: {LANG: C}}\n"
      "  - <<: *g\n"
      "    id: g2\n"
      "hosts:\n"
      "  - <<: [*net, *more]\n"
      "    id: h1\n"
      "    endpoints:\n"
      "      - &ep {type: ssh, port: 2222}\n"
      "      - <<: *ep\n"
      "        port: 2200\n"
      "    env:\n"
      "      <<: {B: '2', A: '0'}\n"
      "      A: '9'\n"
      "identities:\n"
      "  - &base\n"
      "    id: base\n"
      "    username: deploy\n"
      "    key_path: ~/.ssh/id\n"
      "  - &i2\n"
      "    <<: *base\n"
      "    id: i2\n"
      "  - {<<: *i2, id: i3, key_path: ''}\n"
      "snippets:\n"
      "  - &s {id: s1, name: Up, command: uptime, tags: [a], hosts: [h1]}\n"
      "  - {<<: *s, id: s2, name: Up2}\n"
      "tunnels:\n"
      "  - &t {id: t1, host: h1, kind: local, local_port: 8080, remote_host: localhost, remote_port: 80}\n"
      "  - {<<: *t, id: t2, local_port: 8081}\n"
      "tombstones:\n"
      "  - &ts {kind: host, id: old, deleted_at: 2024-12-01T00:00:00Z}\n"
      "  - {<<: *ts, id: older}\n";
  const Vault v = mustRead(text);

  ASSERT_EQ(v.Groups.size(), 2u);
  EXPECT_EQ(v.Groups[1], (Group{.ID = "g2", .Name = "Prod", .Env = std::map<std::string, std::string>{{"LANG", "C"}}}));
  ASSERT_EQ(v.Hosts.size(), 1u);
  const Host& h = v.Hosts[0];
  EXPECT_EQ(h.ID, "h1");
  EXPECT_EQ(h.Address, "10.0.0.1");
  EXPECT_EQ(h.Label, "Web");
  EXPECT_EQ(h.Group, "prod");  // the earlier merged mapping's
  EXPECT_TRUE(h.AgentForwarding);
  EXPECT_EQ(h.Env, (std::map<std::string, std::string>{{"A", "9"}, {"B", "2"}}));
  EXPECT_EQ(h.Endpoint, (std::vector<Endpoint>{{.Type = "ssh", .Port = 2222}, {.Type = "ssh", .Port = 2200}}));
  ASSERT_EQ(v.Identities.size(), 3u);
  EXPECT_EQ(v.Identities[1], (Identity{.ID = "i2", .Username = "deploy", .KeyPath = "~/.ssh/id"}));
  EXPECT_EQ(v.Identities[2], (Identity{.ID = "i3", .Username = "deploy"}));  // through i2's merge
  ASSERT_EQ(v.Snippets.size(), 2u);
  EXPECT_EQ(v.Snippets[1], (Snippet{.ID = "s2", .Name = "Up2", .Command = "uptime",
                                    .Tags = std::vector<std::string>{"a"}, .Hosts = std::vector<std::string>{"h1"}}));
  ASSERT_EQ(v.Tunnels.size(), 2u);
  EXPECT_EQ(v.Tunnels[1], (Tunnel{.ID = "t2", .Host = "h1", .Kind = "local", .LocalPort = 8081,
                                  .RemoteHost = "localhost", .RemotePort = 80}));
  ASSERT_EQ(v.Tombstones.size(), 2u);
  EXPECT_EQ(v.Tombstones[1], (Tombstone{.Kind = "host", .ID = "older", .DeletedAt = at(2024, 12, 1)}));

  // Merged values are written inside each record, so the saved text has no "<<" and reads back to
  // the same vault.
  const std::string saved = mustWrite(v);
  EXPECT_EQ(saved.find("<<"), std::string::npos) << saved;
  EXPECT_EQ(mustRead(saved), v);
}

TEST(VaultYAML, MergeKeysThatCannotBeRead) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"hosts:\n  - id: a\n    <<: {address: x}\n    <<: {label: y}\n", "line 4: mapping key \"<<\" already defined"},
      {"hosts:\n  - id: a\n    <<: x\n", "line 3: cannot merge \"x\" into a record of hosts"},
      {"hosts:\n  - id: a\n    <<: [{label: y}, [z]]\n", "line 3: cannot merge a sequence into a record of hosts"},
      {"hosts:\n  - id: a\n    <<: {id: b, id: c}\n", "line 3: mapping key \"id\" already defined"},
      {"hosts:\n  - id: a\n    <<:\n", "cannot merge null"},
      {"hosts:\n  - id: a\n    <<: {port: x}\n    endpoints: [{<<: {port: x}}]\n", "line 4: cannot read \"x\" as the integer of port"},
      {"hosts:\n  - env: {<<: {A: [1]}}\n", "line 2: cannot read a sequence as the text of a map value"},
      {"hosts:\n  - <<: !base {id: a}\n", "line 2: cannot merge a mapping tagged !base into a record of hosts"},
  };
  for (const auto& c : cases) {
    auto r = FromYAML(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << c.text << " gave " << r.error().Text();
  }
  // A quoted "<<" is a key like any other (and unknown to a host).
  EXPECT_EQ(mustRead("hosts:\n  - id: a\n    '<<': {label: y}\n").Hosts[0].Label, "");

  // A chain of anchors, each merging the one before, is refused once it
  // nests too deep, whatever its length.
  std::string chain = "d:\n  m0: &m0 {label: deep}\n";
  // Each m_i merges m_{i-1}, so m999 nests 999 merges deep and passes the reader's limit of 64;
  // m40 stays under it, and its label still comes from m0.
  for (int i = 1; i < 1000; ++i) chain += fmt::format("  m{1}: &m{1} {{<<: *m{0}}}\n", i - 1, i);
  auto deep = FromYAML(chain + "hosts:\n  - {id: a, <<: *m999}\n");
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().Text().find("merge keys nest too deep"), std::string::npos) << deep.error().Text();
  EXPECT_EQ(mustRead(chain + "hosts:\n  - {id: a, <<: *m40}\n").Hosts[0].Label, "deep");
}

// Explicit tags: YAML's own are read where their type is the field's
// (!!binary as its UTF-8 text), and survive a save as that value; any other
// tag (an application's own !name, or a type the field does not hold) makes
// the document unreadable with its line. In every list where records sit.
TEST(VaultYAML, ExplicitTags) {
  // Each list is paired with the field read from its one item; endpoints have no id, so their
  // identity field is used.
  struct List {
    const char* key;
    std::string (*id)(const Vault&);
  } lists[] = {
      {"groups", [](const Vault& v) { return v.Groups.at(0).ID; }},
      {"hosts", [](const Vault& v) { return v.Hosts.at(0).ID; }},
      {"identities", [](const Vault& v) { return v.Identities.at(0).ID; }},
      {"snippets", [](const Vault& v) { return v.Snippets.at(0).ID; }},
      {"tunnels", [](const Vault& v) { return v.Tunnels.at(0).ID; }},
      {"tombstones", [](const Vault& v) { return v.Tombstones.at(0).ID; }},
      {"endpoints", [](const Vault& v) { return v.Hosts.at(0).Endpoint->at(0).Identity; }},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.key);
    const std::string key = l.key == std::string("endpoints") ? "identity" : "id";
    // The list at the top, or a host's endpoints, holding one item.
    const bool endpoints = l.key == std::string("endpoints");
    const std::string top = endpoints ? "hosts:\n  - id: h\n    endpoints:" : std::string(l.key) + ":";
    const std::string indent(endpoints ? 6 : 2, ' ');
    const auto doc = [&](const std::string& item) { return top + "\n" + indent + "- " + item + "\n"; };
    const int line = endpoints ? 4 : 2;
    struct Read {
      std::string item, id;
    } reads[] = {
        {key + ": !!binary ZGVwbG95", "deploy"},
        {key + ": !!binary |\n" + indent + "      Y2Fmw6k\n" + indent + "      gMTIz", "caf\u00e9 123"},
        {key + ": !!str 123", "123"},
        {key + ": !<tag:yaml.org,2002:str> x", "x"},
        {key + ": ! x", "x"},
        {key + ": !!null", ""},
        {"!!map {" + key + ": m}", "m"},
        {"!!str " + key + ": k", "k"},
    };
    // Accepted: !!binary as its decoded UTF-8 text, also as a block scalar whose line breaks are
    // dropped before decoding; !!str; the verbatim form of the str tag; the lone ! tag; !!null as
    // empty text; !!map on the item and !!str on a key. Each must also survive a write and a read.
    for (const auto& r : reads) {
      const Vault v = mustRead(doc(r.item));
      EXPECT_EQ(l.id(v), r.id) << r.item;
      EXPECT_EQ(mustRead(mustWrite(v)), v) << r.item;
    }
    struct Refused {
      std::string item, want;
    } refusals[] = {
        {key + ": !custom x", "cannot read !custom \"x\" as the text of " + key},
        {key + ": !!int 5", "cannot read !!int \"5\" as the text of " + key},
        {key + ": !!binary 'not base64'", "cannot read !!binary \"not base64\" as the text of " + key + ": it is not Base64"},
        {key + ": !!binary /w==", "cannot read !!binary \"/w==\" as the text of " + key + ": its bytes are not UTF-8"},
        {"!record {" + key + ": a}", "cannot read a mapping tagged !record as a record of " + std::string(l.key)},
        {"!k " + key + ": a", "cannot read !k \"" + key + "\" as the text of a key"},
        {"{<<: !!binary e30=, " + key + ": a}", "cannot merge !!binary \"e30=\""},
    };
    // Refused: an application tag, a tag of another type, Base64 that does not decode, decoded
    // bytes that are not UTF-8, a tagged record, a tagged key, and a merge of a scalar; the
    // message must carry the item's line.
    for (const auto& r : refusals) {
      auto read = FromYAML(doc(r.item));
      ASSERT_FALSE(read) << r.item;
      EXPECT_NE(read.error().Text().find(fmt::format("yaml: line {}: {}", line, r.want)), std::string::npos)
          << r.item << " gave " << read.error().Text();
    }
    // A tag on the list itself is reported on the key's line, one above the item.
    auto list = FromYAML(top + " !list []\n");
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().Text().find(fmt::format("line {}: cannot read a sequence tagged !list as the list {}",
                                                   line - 1, l.key)),
              std::string::npos)
        << list.error().Text();
  }

  // The other fields: each type takes its own tag and no other.
  const Vault v = mustRead(
      "version: !!int 1\n"
      "updated_at: !!timestamp 2001-12-14\n"
      "hosts: !!seq\n"
      "  - id: a\n"
      "    agent_forwarding: !!bool true\n"
      "    tags: !!seq [!!str 1, !!binary eA==]\n"
      "    env: !!map {A: !!str 1}\n"
      "    endpoints: [{port: !!int 22}]\n"
      "    updated_at: !!str 2001-12-14\n");
  // The other fields take their own tags: !!int for version, !!timestamp for a bare date giving
  // midnight UTC, !!seq, !!bool and !!map, and a time given as !!str, which times accept as well.
  EXPECT_EQ(v.UpdatedAt.Format(), "2001-12-14T00:00:00Z");
  EXPECT_TRUE(v.Hosts.at(0).AgentForwarding);
  EXPECT_EQ(v.Hosts[0].Tags, (std::vector<std::string>{"1", "x"}));
  EXPECT_EQ(v.Hosts[0].Env, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(mustRead(mustWrite(v)), v);
  // And refuse the others: !!str for an integer or a boolean, !!binary for a time, application
  // tags anywhere, and !!set, a mapping, where a list is wanted.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"version: !!str 1\n", "line 1: cannot read !!str \"1\" as the integer of version"},
           {"version: !v 1\n", "line 1: cannot read !v \"1\" as the integer of version"},
           {"updated_at: !!binary MjAwMS0xMi0xNA==\n", "line 1: cannot read !!binary"},
           {"updated_at: !when 2001-12-14\n", "line 1: cannot read !when \"2001-12-14\" as the time of updated_at"},
           {"hosts:\n  - agent_forwarding: !!str true\n", "line 2: cannot read !!str \"true\" as the true/false"},
           {"hosts:\n  - tags: [!t a]\n", "line 2: cannot read !t \"a\" as the text of tags"},
           {"hosts:\n  - env: !e {A: b}\n", "line 2: cannot read a mapping tagged !e as a map of texts"},
           {"hosts:\n  - env: {A: !e b}\n", "line 2: cannot read !e \"b\" as the text of a map value"},
           {"ui: !ui {theme: x}\n", "line 1: cannot read a mapping tagged !ui as a record of ui"},
           {"hosts: !!set {a: null}\n", "line 1: cannot read a mapping tagged !!set as the list hosts"},
           {"!vault {}\n", "line 1: cannot read a mapping tagged !vault as a record of the vault"},
       }) {
    auto r = FromYAML(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().Text().find(want), std::string::npos) << text << " gave " << r.error().Text();
  }
  // A tag under a key the records do not know is not read, like the rest
  // of that key.
  EXPECT_TRUE(FromYAML("notes: !anything {a: !b c}\n"));
}

TEST(YamlScalar, QuotesWhatWouldNotReadBackAsText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"web", "web"},
      {"Web server", "Web server"},
      {"", "\"\""},
      {"123", "\"123\""},
      {"true", "\"true\""},
      {"no", "\"no\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"2025-01-01", "\"2025-01-01\""},
      {"1.5e3", "\"1.5e3\""},
      {".inf", "\".inf\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"#x", "\"#x\""},
      {"-x", "\"-x\""},
      {"say \"hi\"", "say \"hi\""},
      {"'q'", "\"'q'\""},
      {"tab\there", "\"tab\\there\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"back\\slash", "back\\slash"},
      {"bell\x07", "\"bell\\a\""},
      {"del\x7f", "\"del\\x7F\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"1host", "1host"},
      {"a:b", "a:b"},
  };
  for (const auto& c : cases) {
    auto r = YAMLScalar(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << errs::Quote(c.in);
  }
  EXPECT_FALSE(YAMLScalar("bad \xff byte"));
  EXPECT_FALSE(YAMLScalar("\xc0\x80"));  // overlong NUL
}

TEST(VaultYAML, InvalidUTF8IsRefusedByTheWriter) {
  // Every text is checked, env keys included, and one bad byte refuses the whole write.
  Vault v;
  v.Hosts.push_back(Host{.ID = "a", .Address = "x\xfe"});
  auto r = ToYAML(v);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("not valid UTF-8"), std::string::npos);
  Vault w;
  w.Groups.push_back(Group{.ID = "g", .Env = std::map<std::string, std::string>{{"K\x80", "v"}}});
  EXPECT_FALSE(ToYAML(w));
}

TEST(VaultYAML, TimeOutOfRangeIsRefusedByTheWriter) {
  Vault v;
  // Year 10000 needs five digits, so the time is not Formattable and the writer refuses the vault.
  v.UpdatedAt = Time::FromCivil(10000, 1, 1);
  EXPECT_FALSE(ToYAML(v));
}

TEST(NaturalOrder, DigitsCompareByValue) {
  // Digit runs compare by value, so A9 < A10 and V2 < V10; equal values put the run with leading
  // zeros first (A09, x01); otherwise bytes decide, so upper case precedes lower and the empty key
  // comes first.
  std::vector<std::string> keys = {"B", "A10", "A9", "V10", "V2", "a", "A", "x01", "x1", "", "A09"};
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return NaturalLess(a, b); });
  std::vector<std::string> want = {"", "A", "A09", "A9", "A10", "B", "V2", "V10", "a", "x01", "x1"};
  EXPECT_EQ(keys, want);
}

// The texts that trip up writers: types that a plain scalar would turn into,
// blanks, indicators, escapes, non-ASCII and over-long keys.
std::vector<std::string> trickyTexts() {
  std::vector<std::string> t = {"123", "-1", "+1", "0x1F", "0o17", "1_000", "1e3", ".5", "1.0", ".inf", "-.inf",
                                ".nan", "true", "False", "yes", "No", "on", "OFF", "y", "n", "null", "Null", "~",
                                "2025-01-01", "2025-01-01T00:00:00Z", "12:30", "", " ", "  lead", "trail  ", ":",
                                "a: b", "a:b", "#", "a #b", "a#b", "- x", "-", "---", "...", "?", "? x", "[a]",
                                "{a: b}", "&x", "*x", "!tag", "|", ">", "%x", "@x", "`x", "'", "\"", "\"\"",
                                "it's", "say \"hi\"", "back\\slash", "\\n", "tab\t", "\n", "a\nb\n", "\r\n",
                                "\x01\x02\x1f", std::string("nul\0byte", 8), "\x7f", "caf\xc3\xa9",
                                "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80", "\xc2\x85", "\xc2\xa0x",
                                "\xe2\x80\xa8", "\xef\xbb\xbf" "bom", "<<", "=", "a,b", "x]", "a\"b'c"};
  // The last three are the longest inputs: a key past the 1024 characters YAML allows an implicit
  // key, 600 line breaks, and a quote followed by 1030 characters.
  t.push_back(std::string(1100, 'k'));
  t.push_back(std::string(600, '\n'));
  t.push_back("\"" + std::string(1030, 'q'));
  return t;
}

TEST(VaultYAML, TrickyTextsRoundTrip) {
  const auto texts = trickyTexts();
  Vault v;
  v.Version = 1;
  v.UI.Theme = texts[0];
  // Each tricky text becomes an env key whose value is the next text (the last wraps to the
  // first), a tag, and all three identity texts, so one vault tries every text in each position.
  Host h{.ID = "h", .Address = "a"};
  h.Env.emplace();
  h.Tags.emplace();
  for (size_t i = 0; i < texts.size(); ++i) {
    (*h.Env)[texts[i]] = texts[(i + 1) % texts.size()];
    h.Tags->push_back(texts[i]);
    v.Identities.push_back(Identity{.ID = texts[i], .Username = texts[i], .KeyPath = texts[i]});
  }
  v.Hosts.push_back(h);
  const std::string text = mustWrite(v);
  auto back = FromYAML(text);
  ASSERT_TRUE(back) << back.error().Text() << "\n" << text;
  EXPECT_EQ(*back, v);
}

// Property: every vault the writer accepts reads back equal.
TEST(VaultYAML, RandomVaultsRoundTrip) {
  const auto texts = trickyTexts();
  // A fixed seed makes every run draw the same vaults.
  std::mt19937_64 rng(20250101);
  const auto pick = [&]() -> std::string {
    // Of 40 draws: 1 gives raw bytes, 15 a tricky text, 12 random code points and 12 a short vN
    // text.
    const auto r = rng() % 40;
    if (r == 0) {  // raw bytes, mostly invalid UTF-8: the writer must refuse them
      std::string s;
      for (size_t n = rng() % 12 + 1; n > 0; --n) s += static_cast<char>(rng() % 256);
      return s;
    }
    if (r < 16) return texts[rng() % texts.size()];
    if (r < 28) {  // random code points, controls and non-ASCII included
      std::string s;
      for (size_t n = rng() % 10; n > 0; --n) {
        char32_t cp = static_cast<char32_t>(rng() % (rng() % 2 ? 0x80 : 0x110000));
        // Surrogates cannot be encoded in UTF-8, so they become x; the rest are encoded by hand
        // into one to four bytes.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 'x';
        if (cp < 0x80) {
          s += static_cast<char>(cp);
        } else if (cp < 0x800) {
          s += static_cast<char>(0xC0 | (cp >> 6)), s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          s += static_cast<char>(0xE0 | (cp >> 12)), s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          s += static_cast<char>(0xF0 | (cp >> 18)), s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), s += static_cast<char>(0x80 | (cp & 0x3F));
        }
      }
      return s;
    }
    return fmt::format("v{}", rng() % 100);
  };
  const auto maybeTime = [&]() {
    // Zero a third of the time; otherwise seconds below 4'000'000'000 and an offset of k * 1800 -
    // 43200 for k in 0..47, so -12:00 to +11:30 in half hours.
    if (rng() % 3 == 0) return Time{};
    return Time::FromUnix(static_cast<int64_t>(rng() % 4'000'000'000), static_cast<int64_t>(rng() % 1'000'000'000),
                          static_cast<int32_t>((rng() % 48) * 1800) - 12 * 3600);
  };
  const auto maybeList = [&]() -> List<std::string> {
    if (rng() % 3 == 0) return std::nullopt;
    std::vector<std::string> l;
    for (size_t n = rng() % 4 + 1; n > 0; --n) l.push_back(pick());
    return l;
  };
  const auto maybeEnv = [&]() -> EnvMap {
    if (rng() % 3 == 0) return std::nullopt;
    std::map<std::string, std::string> m;
    for (size_t n = rng() % 4 + 1; n > 0; --n) m[pick()] = pick();
    return m;
  };
  int written = 0;
  for (int round = 0; round < 500; ++round) {
    Vault v;
    // Shifting a random int64 right by 0..63 gives magnitudes from the full range down to 0 or -1,
    // negatives included.
    v.Version = static_cast<int64_t>(rng()) >> (rng() % 64);
    v.UpdatedAt = maybeTime();
    v.UI.Theme = pick();
    for (size_t n = rng() % 3; n > 0; --n)
      v.Groups.push_back(Group{pick(), pick(), pick(), pick(), pick(), maybeEnv(), maybeTime()});
    for (size_t n = rng() % 3; n > 0; --n) {
      Host h{.ID = pick(), .Address = pick(), .Label = pick(), .Group = pick(), .Tags = maybeList()};
      // The endpoint's port can be any int64.
      if (rng() % 2) h.Endpoint = std::vector<Endpoint>{{pick(), static_cast<int64_t>(rng()), pick()}};
      h.Identity = pick();
      h.Jump = pick();
      h.Env = maybeEnv();
      h.StartupSnippet = pick();
      h.AgentForwarding = rng() % 2;
      h.UpdatedAt = maybeTime();
      v.Hosts.push_back(h);
    }
    for (size_t n = rng() % 3; n > 0; --n)
      v.Identities.push_back(Identity{pick(), pick(), pick(), pick(), pick(), maybeTime()});
    for (size_t n = rng() % 3; n > 0; --n)
      v.Snippets.push_back(Snippet{pick(), pick(), pick(), maybeList(), maybeList(), maybeTime()});
    // LocalPort runs from -100 to 69899 and RemotePort is a negated random number, so ports
    // outside any usual range must round-trip too.
    for (size_t n = rng() % 3; n > 0; --n)
      v.Tunnels.push_back(Tunnel{pick(), pick(), pick(), pick(), static_cast<int64_t>(rng() % 70000) - 100, pick(),
                                 -static_cast<int64_t>(rng()), maybeTime()});
    for (size_t n = rng() % 3; n > 0; --n) v.Tombstones.push_back(Tombstone{pick(), pick(), maybeTime()});
    auto text = ToYAML(v);
    // A vault the writer refuses is skipped; the closing check that more than 100 of the 500 were
    // written keeps the property from passing with nothing tested.
    if (!text) continue;  // refused up front: nothing is written
    ++written;
    auto back = FromYAML(*text);
    ASSERT_TRUE(back) << back.error().Text() << "\n" << *text;
    // Empty lists and maps are left out, so they read back absent.
    Vault want = v;
    // Present but empty lists and maps are not written, so the expected vault drops them before
    // comparing.
    const auto norm = [](auto& opt) {
      if (opt && opt->empty()) opt.reset();
    };
    for (auto& g : want.Groups) norm(g.Env);
    for (auto& h : want.Hosts) {
      norm(h.Tags), norm(h.Endpoint), norm(h.Env);
    }
    for (auto& s : want.Snippets) norm(s.Tags), norm(s.Hosts);
    ASSERT_EQ(*back, want) << *text;
  }
  EXPECT_GT(written, 100);
}

}  // namespace
}  // namespace model

namespace model {
namespace {

TEST(TextMap, EntriesReadBack) {
  std::map<std::string, std::string> m;
  const auto texts = trickyTexts();
  // Keys pair with the texts in reverse order; each entry is written alone and the pieces are
  // joined into one document, so every entry must stand on its own.
  for (size_t i = 0; i < texts.size(); ++i) m[texts[i]] = texts[texts.size() - 1 - i];
  std::string doc;
  for (const auto& [k, v] : m) {
    auto e = YAMLMapEntry(k, v);
    ASSERT_TRUE(e) << errs::Quote(k);
    doc += *e;
  }
  auto back = TextMapFromYAML(doc);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, m);
  // The third argument indents the entry, here by two spaces.
  EXPECT_EQ(*YAMLMapEntry("pw_web", "s3cret", 2), "  pw_web: s3cret\n");
  EXPECT_FALSE(YAMLMapEntry("k", "\xff"));
}

TEST(TextMap, RefusesWhatIsNotAMapOfTexts) {
  EXPECT_TRUE(TextMapFromYAML("")->empty());
  // Refused: a repeated key, a list or a mapping as a value, a sequence at the top, a syntax
  // error, and a bare scalar, which is no map. Empty text gives an empty map.
  for (const char* bad : {"a: 1\na: 2\n", "a: [1]\n", "- a\n", "a: {b: c}\n", "a: [\n", "x"}) {
    EXPECT_FALSE(TextMapFromYAML(bad)) << bad;
  }
}

}  // namespace
}  // namespace model

namespace model {
namespace {

TEST(VaultYAML, DeepNestingIsRefusedWithoutCrashing) {
  // An unclosed run of 100000 brackets, 50000 balanced ones under hosts, and 20000 nested block
  // items: each must come back as a failed result rather than crash.
  for (const std::string& text : {std::string(100000, '['), "hosts: " + std::string(50000, '[') + std::string(50000, ']'),
                                  [] {
         std::string s = "hosts:\n  ";
         for (int i = 0; i < 20000; ++i) s += "- ";
         return s + "x\n";
       }()}) {
    auto r = FromYAML(text);
    EXPECT_FALSE(r);
  }
}

}  // namespace
}  // namespace model

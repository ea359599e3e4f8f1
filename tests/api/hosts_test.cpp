// Editing hosts, their own identities, saved passwords and groups through the
// running program; after every request the vault file is read back from disk.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "api.h"
#include "support/program.h"
#include "support/sshd.h"

namespace {

using namespace apitest;

const model::Host* hostOf(const model::Vault& v, const std::string& id) {
  auto it = std::find_if(v.Hosts.begin(), v.Hosts.end(), [&](const auto& h) { return h.ID == id; });
  return it == v.Hosts.end() ? nullptr : &*it;
}

std::vector<model::Identity> identitiesOf(const model::Vault& v, const std::string& id) {
  std::vector<model::Identity> out;
  for (const auto& i : v.Identities)
    if (i.ID == id) out.push_back(i);
  return out;
}

// The one identity with that ID, without its change stamp.
model::Identity onlyIdentity(const model::Vault& v, const std::string& id) {
  auto all = identitiesOf(v, id);
  EXPECT_EQ(all.size(), 1u) << id;
  if (all.empty()) return {};
  all[0].UpdatedAt = {};
  return all[0];
}

std::vector<model::Endpoint> ssh(int64_t port) { return {{.Type = "ssh", .Port = port}}; }

// Asserts a refusal: status, text, and the vault file left byte for byte.
void expectRefused(const Program& p, const std::string& method, const std::string& route, const std::string& body,
                   int code, const std::string& text) {
  auto before = fs::exists(p.VaultFile()) ? testsupport::ReadFile(p.VaultFile()) : std::string("(none)");
  auto r = p.Call(method, route, body);
  EXPECT_EQ(r.code, code) << method << " " << route << " " << body << " -> " << r.body;
  EXPECT_EQ(errorOf(r), text) << method << " " << route << " " << body;
  auto after = fs::exists(p.VaultFile()) ? testsupport::ReadFile(p.VaultFile()) : std::string("(none)");
  EXPECT_EQ(after, before) << method << " " << route << " " << body;
}

// A 200 answer: the state document.
json ok(const Program& p, const std::string& method, const std::string& route, const std::string& body = {}) {
  auto r = p.Call(method, route, body);
  EXPECT_EQ(r.code, 200) << method << " " << route << " " << body << " -> " << r.body;
  auto s = bodyOf(r);
  EXPECT_TRUE(s.is_object() && s.contains("hosts") && s.contains("locked")) << r.body;
  return s;
}

TEST(Hosts, Add) {
  testsupport::TempDir home("api-hosts");
  Program p(QUILLOT_APP, home.Path());

  // The address is kept as sent; the ID is the slug of it.
  auto s = ok(p, "POST", "/api/hosts", R"({"address":" db.lan "})");
  ASSERT_EQ(s["hosts"].size(), 1u);
  EXPECT_EQ(s["hosts"][0]["id"], "db.lan");
  EXPECT_EQ(s["hosts"][0]["address"], " db.lan ");
  EXPECT_EQ(s["hosts"][0]["auth"], "no user");
  auto v = vaultOnDisk(p);
  ASSERT_EQ(v.Hosts.size(), 1u);
  EXPECT_EQ(v.Hosts[0].ID, "db.lan");
  EXPECT_EQ(v.Hosts[0].Address, " db.lan ");
  EXPECT_EQ(v.Hosts[0].Endpoint, ssh(22));
  EXPECT_EQ(v.Hosts[0].Identity, "");
  EXPECT_FALSE(v.Hosts[0].Tags);
  EXPECT_TRUE(v.Identities.empty());
  EXPECT_EQ(testsupport::ReadFile(p.VaultFile()).find("tags"), std::string::npos);

  // Every member; a port out of range is kept; tags split and trimmed.
  s = ok(p, "POST", "/api/hosts",
         R"({"address":"db.lan","label":"DB","port":70000,"group":"g","tags":" prod, db ,,web ","jump":"j",)"
         R"("startup":"s","user":"alice","key_path":"~/.ssh/id_db"})");
  v = vaultOnDisk(p);
  const auto* h = hostOf(v, "db.lan-2");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Label, "DB");
  EXPECT_EQ(h->Group, "g");
  EXPECT_EQ(h->Tags, (std::vector<std::string>{"prod", "db", "web"}));
  EXPECT_EQ(h->Endpoint, ssh(70000));
  EXPECT_EQ(h->Jump, "j");
  EXPECT_EQ(h->StartupSnippet, "s");
  EXPECT_EQ(h->Identity, "id_db.lan-2");
  EXPECT_EQ(onlyIdentity(v, "id_db.lan-2"),
            (model::Identity{.ID = "id_db.lan-2", .Username = "alice", .KeyPath = "~/.ssh/id_db"}));
  EXPECT_EQ(v.Hosts[0].ID, "db.lan");  // appended at the end

  // A third host whose address is the second's ID.
  ok(p, "POST", "/api/hosts", R"({"address":"db.lan-2"})");
  EXPECT_TRUE(hostOf(vaultOnDisk(p), "db.lan-2-2"));

  // A key path without a user makes an own identity with an empty username.
  ok(p, "POST", "/api/hosts", R"({"address":"keyonly","key_path":"/k"})");
  v = vaultOnDisk(p);
  EXPECT_EQ(onlyIdentity(v, "id_keyonly"), (model::Identity{.ID = "id_keyonly", .Username = "", .KeyPath = "/k"}));

  // A given ID is used exactly as sent.
  s = ok(p, "POST", "/api/hosts", R"({"id":"Exact ID","address":"e"})");
  EXPECT_TRUE(hostOf(vaultOnDisk(p), "Exact ID"));
  EXPECT_EQ(s["hosts"].back()["id"], "Exact ID");
  EXPECT_EQ(vaultOnDisk(p).Hosts.size(), 5u);
}

TEST(Hosts, AddRefusals) {
  testsupport::TempDir home("api-hosts");
  Program p(QUILLOT_APP, home.Path());
  ok(p, "POST", "/api/hosts", R"({"id":"web","address":"w"})");
  struct Case {
    std::string body;
    int code;
    std::string text;
  } cases[] = {
      {R"({"address":""})", 400, "Address is required."},
      {R"({"address":" \t\n"})", 400, "Address is required."},
      {R"({"label":"no address"})", 400, "Address is required."},
      // A taken ID: refused, and no identity is made for it.
      {R"({"id":"web","address":"other","user":"bob"})", 409, "host \"web\": already exists"},
      // IDs that no "/api/hosts/{id}" path could name.
      {R"({"id":"a/b","address":"x"})", 400, "A host ID cannot be blank or contain \"/\"."},
      {R"({"id":"/","address":"x"})", 400, "A host ID cannot be blank or contain \"/\"."},
      {R"({"id":"  ","address":"x"})", 400, "A host ID cannot be blank or contain \"/\"."},
      // Dot segments, which a browser folds out of a path before it asks.
      {R"({"id":".","address":"x"})", 400, "A host ID cannot be \".\" or \"..\"."},
      {R"({"id":"..","address":"x"})", 400, "A host ID cannot be \".\" or \"..\"."},
      {R"({"address":5})", 400, "json: cannot unmarshal number into field address of type string"},
      {R"({"address":"x","port":"22"})", 400, "json: cannot unmarshal string into field port of type integer"},
      {"", 400, "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
                "expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) expectRefused(p, "POST", "/api/hosts", c.body, c.code, c.text);
  auto v = vaultOnDisk(p);
  EXPECT_EQ(v.Hosts.size(), 1u);
  EXPECT_TRUE(v.Identities.empty());
}

// A deleted host's own identity stays; a new host with the same ID replaces it.
TEST(Hosts, DeleteAndAddAgain) {
  testsupport::TempDir home("api-hosts");
  Program p(QUILLOT_APP, home.Path());
  ok(p, "POST", "/api/hosts", R"({"id":"web","address":"w","user":"alice"})");
  ok(p, "POST", "/api/hosts", R"({"id":"db","address":"d","label":"Database"})");
  ok(p, "POST", "/api/hosts", R"({"id":"cache","address":"c"})");

  // By ID only: neither the label nor the address names a host here.
  expectRefused(p, "DELETE", "/api/hosts/Database", "", 404, "host \"Database\": not found");
  expectRefused(p, "DELETE", "/api/hosts/d", "", 404, "host \"d\": not found");

  auto s = ok(p, "DELETE", "/api/hosts/web");
  EXPECT_EQ(s["hosts"].size(), 2u);
  auto v = vaultOnDisk(p);
  ASSERT_EQ(v.Hosts.size(), 2u);
  EXPECT_EQ(v.Hosts[0].ID, "db");
  EXPECT_EQ(v.Hosts[1].ID, "cache");
  EXPECT_EQ(onlyIdentity(v, "id_web").Username, "alice");
  ASSERT_EQ(v.Tombstones.size(), 1u);
  EXPECT_EQ(v.Tombstones[0].ID, "web");

  s = ok(p, "POST", "/api/hosts", R"({"id":"web","address":"w2","user":"bob"})");
  v = vaultOnDisk(p);
  EXPECT_EQ(onlyIdentity(v, "id_web").Username, "bob");
  EXPECT_EQ(s["hosts"].back()["user"], "bob");
  expectRefused(p, "DELETE", "/api/hosts/nope", "", 404, "host \"nope\": not found");
}

constexpr const char* editVault = R"(groups:
  - id: team
    name: Team
    identity: ops
hosts:
  - id: own
    address: own.example
    label: Own
    identity: id_own
    env:
      LANG: C
    agent_forwarding: true
  - id: shared
    address: shared.example
    identity: ops
    tags: [a]
  - id: noep
    address: noep.example
  - id: mixed
    address: mixed.example
    endpoints:
      - type: mosh
        port: 60000
      - type: ssh
        port: 2200
identities:
  - id: ops
    name: Operations
    username: ops
    key_path: /keys/ops
    password_ref: pw_ops
  - id: id_own
    name: Mine
    username: o
    key_path: /keys/o
    password_ref: pw_mine
)";

TEST(Hosts, Edit) {
  testsupport::TempDir home("api-hosts");
  writeVault(home.Path(), editVault);
  Program p(QUILLOT_APP, home.Path());

  // Found by label; every text replaced, empty ones included; the ID never
  // changes; environment and agent forwarding stay.
  ok(p, "PUT", "/api/hosts/Own",
     R"({"id":"renamed","address":"own2.example","label":"","group":"","tags":"x, y","jump":"j","startup":"",)"
     R"("port":2022})");
  auto v = vaultOnDisk(p);
  const auto* own = hostOf(v, "own");
  ASSERT_TRUE(own);
  EXPECT_FALSE(hostOf(v, "renamed"));
  EXPECT_EQ(own->Address, "own2.example");
  EXPECT_EQ(own->Label, "");
  EXPECT_EQ(own->Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(own->Jump, "j");
  EXPECT_EQ(own->Endpoint, ssh(2022));
  EXPECT_EQ(own->Identity, "id_own");  // user and key path both empty: left alone
  EXPECT_EQ(own->Env, (std::map<std::string, std::string>{{"LANG", "C"}}));
  EXPECT_TRUE(own->AgentForwarding);
  EXPECT_EQ(onlyIdentity(v, "id_own").Username, "o");

  // Its own identity is edited in place, even to an empty user; name and
  // password reference stay.
  ok(p, "PUT", "/api/hosts/own2.example", R"({"address":"own2.example","user":"","port":0,"key_path":"/keys/new"})");
  v = vaultOnDisk(p);
  EXPECT_EQ(onlyIdentity(v, "id_own"), (model::Identity{.ID = "id_own",
                                                         .Name = "Mine",
                                                         .Username = "",
                                                         .KeyPath = "/keys/new",
                                                         .PasswordRef = "pw_mine"}));
  EXPECT_EQ(hostOf(v, "own")->Endpoint, ssh(22));  // port 0 gives 22

  // A host on a shared identity: no user is refused, nothing changes.
  expectRefused(p, "PUT", "/api/hosts/shared", R"({"address":"s","user":"","key_path":"/k"})", 400,
                "a username is required");

  // With a user it gets an identity of its own that keeps the shared
  // password and, not being sent, the shared key path; the shared identity
  // is not changed.
  ok(p, "PUT", "/api/hosts/shared", R"({"address":"shared.example","user":"bob","tags":""})");
  v = vaultOnDisk(p);
  EXPECT_EQ(hostOf(v, "shared")->Identity, "id_shared");
  EXPECT_FALSE(hostOf(v, "shared")->Tags);
  EXPECT_EQ(onlyIdentity(v, "id_shared"),
            (model::Identity{.ID = "id_shared", .Username = "bob", .KeyPath = "/keys/ops", .PasswordRef = "pw_ops"}));
  EXPECT_EQ(onlyIdentity(v, "ops"), (model::Identity{.ID = "ops",
                                                      .Name = "Operations",
                                                      .Username = "ops",
                                                      .KeyPath = "/keys/ops",
                                                      .PasswordRef = "pw_ops"}));

  // Endpoints: one is added when there is no ssh endpoint; others stay.
  ok(p, "PUT", "/api/hosts/noep", R"({"address":"noep.example","port":0})");
  ok(p, "PUT", "/api/hosts/mixed", R"({"address":"mixed.example","port":2300})");
  v = vaultOnDisk(p);
  EXPECT_EQ(hostOf(v, "noep")->Endpoint, ssh(22));
  EXPECT_EQ(hostOf(v, "mixed")->Endpoint,
            (std::vector<model::Endpoint>{{.Type = "mosh", .Port = 60000}, {.Type = "ssh", .Port = 2300}}));
  // The address is replaced as sent, even when blank.
  ok(p, "PUT", "/api/hosts/noep", R"({"address":""})");
  EXPECT_EQ(hostOf(vaultOnDisk(p), "noep")->Address, "");

  expectRefused(p, "PUT", "/api/hosts/missing", R"({"address":"x"})", 404, "host \"missing\": not found");
  expectRefused(p, "PUT", "/api/hosts/mixed", R"({"address":["x"]})", 400,
                "json: cannot unmarshal array into field address of type string");
  expectRefused(p, "PUT", "/api/hosts/mixed", R"({"address":"x")", 400,
                "parse error at line 1, column 15: syntax error while parsing object - unexpected end of input; "
                "expected '}'");
}

constexpr const char* inheritVault = R"(groups:
  - id: ops
    name: Ops
    identity: ops
    jump: bastion
  - id: loop
    name: Loop
    parent: loop
hosts:
  - id: bastion
    address: b.example
  - id: inh
    address: inh.example
    group: ops
  - id: lost
    address: l.example
    group: gone
    jump: bastion
    endpoints:
      - type: ssh
        port: 2222
  - id: looped
    address: lp.example
    group: loop
    identity: ops
    endpoints:
      - type: ssh
        port: 2022
identities:
  - id: ops
    username: deploy
    key_path: ~/.ssh/ops_key
)";

// A host and identities as vault text without their change stamps, so that a
// difference reads as one.
std::string yamlOf(model::Host host, std::vector<model::Identity> identities) {
  host.UpdatedAt = {};
  for (auto& i : identities) i.UpdatedAt = {};
  model::Vault v;
  v.Hosts = {std::move(host)};
  v.Identities = std::move(identities);
  auto text = model::ToYAML(v);
  return text ? *text : text.error().Text();
}

// The body of an editor that sends back every member as the state document
// shows it: a host that does not resolve with the settings it stores itself.
json formOf(const json& view) {
  std::string tags;
  for (const auto& t : view["tags"]) tags += (tags.empty() ? "" : ", ") + t.get<std::string>();
  const json& shown = view.contains("own") ? view["own"] : view;
  return {{"address", view["address"]}, {"label", view["label"]},      {"user", shown["user"]},
          {"port", shown["port"]},      {"key_path", shown["key_path"]}, {"group", view["group"]},
          {"tags", tags},               {"jump", shown["jump"]},       {"startup", view["startup"]}};
}

// An edit changes what differs from the state document and nothing else: a
// host that inherits its user, key and jump host keeps inheriting them, and
// one whose group chain fails keeps its stored port and jump host. A value
// that differs is the user's and is stored as sent. The same holds whether
// the editor sends the whole form or the changed member alone.
TEST(Hosts, EditChangesOnlyWhatDiffersFromTheState) {
  const model::Host inh{.ID = "inh", .Address = "inh.example", .Group = "ops"};
  const model::Host lost{
      .ID = "lost", .Address = "l.example", .Group = "gone", .Endpoint = ssh(2222), .Jump = "bastion"};
  const model::Host looped{
      .ID = "looped", .Address = "lp.example", .Group = "loop", .Endpoint = ssh(2022), .Identity = "ops"};
  const model::Identity ops{.ID = "ops", .Username = "deploy", .KeyPath = "~/.ssh/ops_key"};
  auto with = [](model::Host h, auto change) {
    change(h);
    return h;
  };
  struct Case {
    std::string name, host;
    json change;
    model::Host want;
    std::vector<model::Identity> identities;
  } cases[] = {
      {"tags of an inheriting host", "inh", {{"tags", "web"}},
       with(inh, [](auto& h) { h.Tags = std::vector<std::string>{"web"}; }), {ops}},
      {"label of a host whose group is missing", "lost", {{"label", "L"}},
       with(lost, [](auto& h) { h.Label = "L"; }), {ops}},
      {"label of a host whose group loops", "looped", {{"label", "L"}},
       with(looped, [](auto& h) { h.Label = "L"; }), {ops}},
      {"user of an inheriting host", "inh", {{"user", "alice"}},
       with(inh, [](auto& h) { h.Identity = "id_inh"; }),
       {ops, {.ID = "id_inh", .Username = "alice", .KeyPath = "~/.ssh/ops_key"}}},
      {"key of an inheriting host", "inh", {{"key_path", "~/.ssh/mine"}},
       with(inh, [](auto& h) { h.Identity = "id_inh"; }),
       {ops, {.ID = "id_inh", .Username = "deploy", .KeyPath = "~/.ssh/mine"}}},
      {"jump of an inheriting host", "inh", {{"jump", "lost"}},
       with(inh, [](auto& h) { h.Jump = "lost"; }), {ops}},
      {"port of an inheriting host", "inh", {{"port", 2200}},
       with(inh, [](auto& h) { h.Endpoint = ssh(2200); }), {ops}},
      {"port of a host whose group is missing", "lost", {{"port", 2200}},
       with(lost, [](auto& h) { h.Endpoint = ssh(2200); }), {ops}},
      {"jump of a host whose group is missing", "lost", {{"jump", "inh"}},
       with(lost, [](auto& h) { h.Jump = "inh"; }), {ops}},
      {"user of a host whose group loops", "looped", {{"user", "bob"}},
       with(looped, [](auto& h) { h.Identity = "id_looped"; }),
       {ops, {.ID = "id_looped", .Username = "bob", .KeyPath = "~/.ssh/ops_key"}}},
  };
  for (const auto& c : cases)
    for (bool whole : {true, false}) {
      SCOPED_TRACE(c.name + (whole ? ", whole form" : ", the change alone"));
      testsupport::TempDir home("api-hosts");
      writeVault(home.Path(), inheritVault);
      Program p(QUILLOT_APP, home.Path());
      auto views = stateOf(p)["hosts"];
      auto view = std::find_if(views.begin(), views.end(), [&](const json& v) { return v["id"] == c.host; });
      ASSERT_NE(view, views.end());
      auto body = whole ? formOf(*view) : json::object();
      body.update(c.change);
      ok(p, "PUT", "/api/hosts/" + c.host, body.dump());
      auto v = vaultOnDisk(p);
      const auto* got = hostOf(v, c.host);
      ASSERT_TRUE(got);
      EXPECT_EQ(yamlOf(*got, v.Identities), yamlOf(c.want, c.identities));
    }
}

// A jump host chosen that the host takes from its group anyway is not
// pinned on it: stepping through the list and back leaves the host
// inheriting, as does choosing the group's jump host outright. Choosing
// another pins that one, and choosing none of its own keeps the group's.
TEST(Hosts, AJumpHostTheGroupGivesIsNotPinned) {
  struct Case {
    std::string name;
    std::vector<std::string> chosen;  // the jump hosts sent, one PUT each
    std::string stored;               // the host's own jump host afterwards
    std::string shown;                // the jump host the state document shows
  } cases[] = {
      {"another, then the group's again", {"lost", "bastion"}, "", "bastion"},
      {"the group's outright", {"bastion"}, "", "bastion"},
      {"another", {"lost"}, "lost", "lost"},
      {"another, then none", {"lost", ""}, "", "bastion"},
      {"none", {""}, "", "bastion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home("api-hosts");
    writeVault(home.Path(), inheritVault);
    Program p(QUILLOT_APP, home.Path());
    json s;
    for (const auto& jump : c.chosen) s = ok(p, "PUT", "/api/hosts/inh", json{{"jump", jump}, {"host_id", "inh"}}.dump());
    auto v = vaultOnDisk(p);
    ASSERT_TRUE(hostOf(v, "inh"));
    EXPECT_EQ(hostOf(v, "inh")->Jump, c.stored);
    auto view = std::find_if(s["hosts"].begin(), s["hosts"].end(), [](const json& h) { return h["id"] == "inh"; });
    ASSERT_NE(view, s["hosts"].end());
    EXPECT_EQ((*view)["jump"], c.shown);
  }
}

constexpr const char* sameAddressVault = R"(hosts:
  - id: 10.20.0.5
    address: 10.20.0.5
  - id: 10.20.0.5-2
    address: 10.20.0.5
    label: second
  - id: db
    address: db.example
    label: old
)";

// A body that names the ID of the host it is for ("host_id", as the page's
// editor sends it) changes that host or none: a host that is gone is not
// found, even where another host has its ID as its address or label, so a
// save made for one host never lands on another. A caller that names no ID
// keeps the lookup by ID, label or address.
TEST(Hosts, ASaveThatNamesItsHostLandsOnThatHostAlone) {
  struct Call {
    std::string method, route, body;
  };
  struct Case {
    std::string name;
    std::vector<Call> before;  // each answered 200
    Call call;
    int code;
    std::string text;  // the refusal's; for 200, the host whose label became "A"
  } cases[] = {
      {"deleted, then saved by its editor",
       {{"DELETE", "/api/hosts/10.20.0.5", ""}},
       {"PUT", "/api/hosts/10.20.0.5", R"({"label":"A","host_id":"10.20.0.5"})"},
       404,
       "host \"10.20.0.5\": not found"},
      {"deleted, then saved without naming it: found by its address",
       {{"DELETE", "/api/hosts/10.20.0.5", ""}},
       {"PUT", "/api/hosts/10.20.0.5", R"({"label":"A"})"},
       200,
       "10.20.0.5-2"},
      {"deleted, then its password set by its editor",
       {{"DELETE", "/api/hosts/10.20.0.5", ""}},
       {"POST", "/api/hosts/10.20.0.5/password", R"({"password":"","host_id":"10.20.0.5"})"},
       404,
       "host \"10.20.0.5\": not found"},
      {"a copy deleted: its saves do not reach the host it was copied from",
       {{"POST", "/api/hosts", R"({"address":"db.example","label":"old copy"})"},
        {"PUT", "/api/hosts/db.example", R"({"label":"copy","host_id":"db.example"})"},
        {"DELETE", "/api/hosts/db.example", ""}},
       {"PUT", "/api/hosts/db.example", R"({"tags":"t","host_id":"db.example"})"},
       404,
       "host \"db.example\": not found"},
      {"relabelled, its old label now another host's",
       {{"PUT", "/api/hosts/db", R"({"label":"new","host_id":"db"})"},
        {"PUT", "/api/hosts/10.20.0.5-2", R"({"label":"old","host_id":"10.20.0.5-2"})"}},
       {"PUT", "/api/hosts/old", R"({"label":"A","host_id":"db"})"},
       404,
       "host \"old\": not found"},
      {"found by its label, naming its own ID", {}, {"PUT", "/api/hosts/old", R"({"label":"A","host_id":"db"})"}, 200,
       "db"},
      {"named by its ID", {}, {"PUT", "/api/hosts/db", R"({"label":"A","host_id":"db"})"}, 200, "db"},
      {"an ID of null names none", {}, {"PUT", "/api/hosts/old", R"({"label":"A","host_id":null})"}, 200, "db"},
      {"an empty ID names no host", {}, {"PUT", "/api/hosts/db", R"({"label":"A","host_id":""})"}, 404,
       "host \"db\": not found"},
      {"another host's ID", {}, {"PUT", "/api/hosts/db", R"({"label":"A","host_id":"10.20.0.5"})"}, 404,
       "host \"db\": not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home("api-hosts");
    writeVault(home.Path(), sameAddressVault);
    Program p(QUILLOT_APP, home.Path());
    for (const auto& b : c.before) ok(p, b.method, b.route, b.body);
    if (c.code != 200) {
      expectRefused(p, c.call.method, c.call.route, c.call.body, c.code, c.text);
      continue;
    }
    auto before = vaultOnDisk(p);
    ok(p, c.call.method, c.call.route, c.call.body);
    auto v = vaultOnDisk(p);
    ASSERT_EQ(v.Hosts.size(), before.Hosts.size());
    for (std::size_t i = 0; i < v.Hosts.size(); i++)
      EXPECT_EQ(v.Hosts[i].Label, v.Hosts[i].ID == c.text ? "A" : before.Hosts[i].Label) << v.Hosts[i].ID;
  }
}

constexpr const char* orphanVault = R"(groups:
  - id: orph
    name: Orphans
    parent: nosuch
hosts:
  - id: bastion
    address: b.example
  - id: orphan1
    address: o1.example
    label: One
    group: orph
    tags: [t1]
    endpoints:
      - type: ssh
        port: 2222
    identity: id_orphan1
    jump: bastion
    startup_snippet: s
  - id: orphan2
    address: o2.example
    group: orph
    identity: shared
identities:
  - id: id_orphan1
    username: alice
    key_path: ~/.ssh/alice_key
  - id: shared
    username: carol
    key_path: ~/.ssh/carol_key
    password_ref: pw_shared
)";

// Hosts whose group chain does not resolve: the state document shows what
// they store themselves, and an edit that leaves a member out (or sends it
// null) keeps the stored value, where an empty one replaces it. A user or a
// key path sent alone goes with the other as stored, on the host's own
// identity and on a shared one alike.
TEST(Hosts, EditOfAHostThatDoesNotResolveKeepsWhatIsNotSent) {
  const model::Host one{.ID = "orphan1",
                        .Address = "o1.example",
                        .Label = "One",
                        .Group = "orph",
                        .Tags = std::vector<std::string>{"t1"},
                        .Endpoint = ssh(2222),
                        .Identity = "id_orphan1",
                        .Jump = "bastion",
                        .StartupSnippet = "s"};
  const model::Host two{.ID = "orphan2", .Address = "o2.example", .Group = "orph", .Identity = "shared"};
  const model::Identity alice{.ID = "id_orphan1", .Username = "alice", .KeyPath = "~/.ssh/alice_key"};
  const model::Identity shared{
      .ID = "shared", .Username = "carol", .KeyPath = "~/.ssh/carol_key", .PasswordRef = "pw_shared"};
  auto with = [](auto record, auto change) {
    change(record);
    return record;
  };
  const auto same = [](auto&) {};

  {
    testsupport::TempDir home("api-hosts");
    writeVault(home.Path(), orphanVault);
    Program p(QUILLOT_APP, home.Path());
    auto hosts = stateOf(p)["hosts"];
    ASSERT_EQ(hosts.size(), 3u);
    EXPECT_FALSE(hosts[0].contains("own"));
    EXPECT_EQ(hosts[1]["port"], 0);
    EXPECT_EQ(hosts[1]["user"], "");
    EXPECT_EQ(hosts[1]["own"],
              json::parse(R"({"port":2222,"user":"alice","key_path":"~/.ssh/alice_key","jump":"bastion"})"));
    EXPECT_EQ(hosts[2]["own"], json::parse(R"({"port":22,"user":"carol","key_path":"~/.ssh/carol_key","jump":""})"));
  }

  struct Case {
    std::string name, host, body;
    model::Host want;
    std::vector<model::Identity> identities;
  } cases[] = {
      {"nothing sent", "orphan1", "{}", one, {alice, shared}},
      {"nulls", "orphan1", R"({"address":null,"label":null,"user":null,"port":null,"key_path":null,"tags":null})", one,
       {alice, shared}},
      {"empty address", "orphan1", R"({"address":""})", with(one, [](auto& h) { h.Address = ""; }), {alice, shared}},
      {"empty label", "orphan1", R"({"label":""})", with(one, [](auto& h) { h.Label = ""; }), {alice, shared}},
      {"empty group", "orphan1", R"({"group":""})", with(one, [](auto& h) { h.Group = ""; }), {alice, shared}},
      {"empty tags", "orphan1", R"({"tags":""})", with(one, [](auto& h) { h.Tags = std::nullopt; }), {alice, shared}},
      {"empty jump", "orphan1", R"({"jump":""})", with(one, [](auto& h) { h.Jump = ""; }), {alice, shared}},
      {"empty startup", "orphan1", R"({"startup":""})", with(one, [](auto& h) { h.StartupSnippet = ""; }),
       {alice, shared}},
      {"the stored port", "orphan1", R"({"port":2222})", one, {alice, shared}},
      {"port 22 where 2222 is stored", "orphan1", R"({"port":22})", with(one, [](auto& h) { h.Endpoint = ssh(22); }),
       {alice, shared}},
      {"port 0", "orphan1", R"({"port":0})", with(one, [](auto& h) { h.Endpoint = ssh(22); }), {alice, shared}},
      {"the stored user", "orphan1", R"({"user":"alice"})", one, {alice, shared}},
      {"user alone, own identity", "orphan1", R"({"user":"bob"})", one,
       {with(alice, [](auto& i) { i.Username = "bob"; }), shared}},
      {"key alone, own identity", "orphan1", R"({"key_path":"~/.ssh/new"})", one,
       {with(alice, [](auto& i) { i.KeyPath = "~/.ssh/new"; }), shared}},
      {"empty user, own identity", "orphan1", R"({"user":""})", one,
       {with(alice, [](auto& i) { i.Username = ""; }), shared}},
      {"user alone, shared identity", "orphan2", R"({"user":"bob"})",
       with(two, [](auto& h) { h.Identity = "id_orphan2"; }),
       {alice, shared,
        {.ID = "id_orphan2", .Username = "bob", .KeyPath = "~/.ssh/carol_key", .PasswordRef = "pw_shared"}}},
      {"key alone, shared identity", "orphan2", R"({"key_path":"/k"})",
       with(two, [](auto& h) { h.Identity = "id_orphan2"; }),
       {alice, shared, {.ID = "id_orphan2", .Username = "carol", .KeyPath = "/k", .PasswordRef = "pw_shared"}}},
      {"the shared user and key", "orphan2", R"({"user":"carol","key_path":"~/.ssh/carol_key"})", with(two, same),
       {alice, shared}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home("api-hosts");
    writeVault(home.Path(), orphanVault);
    Program p(QUILLOT_APP, home.Path());
    ok(p, "PUT", "/api/hosts/" + c.host, c.body);
    auto v = vaultOnDisk(p);
    const auto* got = hostOf(v, c.host);
    ASSERT_TRUE(got);
    EXPECT_EQ(yamlOf(*got, v.Identities), yamlOf(c.want, c.identities));
  }

  // A shared identity is not left without a user.
  testsupport::TempDir home("api-hosts");
  writeVault(home.Path(), orphanVault);
  Program p(QUILLOT_APP, home.Path());
  expectRefused(p, "PUT", "/api/hosts/orphan2", R"({"user":""})", 400, "a username is required");
}

constexpr const char* passwordVault = R"(groups:
  - id: team
    name: Team
    identity: ops
  - id: loop
    name: Loop
    parent: loop
hosts:
  - id: a
    address: a.example
    group: team
  - id: b
    address: b.example
    group: team
  - id: nobody
    address: n.example
  - id: broken
    address: x.example
    group: loop
    identity: ops
identities:
  - id: ops
    username: ops
  - id: ops
    username: second record of ops
)";

// A password belongs to the effective identity: set through one host of a
// group, every host of the group has it.
TEST(Passwords, SetAndClear) {
  testsupport::TempDir home("api-pw");
  writeVault(home.Path(), passwordVault);
  Program p(QUILLOT_APP, home.Path());

  expectRefused(p, "POST", "/api/hosts/nobody/password", R"({"password":"x"})", 400,
                "Give the host a user before setting a password.");
  expectRefused(p, "POST", "/api/hosts/broken/password", R"({"password":"x"})", 400,
                "Give the host a user before setting a password.");
  expectRefused(p, "POST", "/api/hosts/ghost/password", R"({"password":"x"})", 404, "host \"ghost\": not found");
  expectRefused(p, "POST", "/api/hosts/a/password", R"({"password":"x"})", 428, "Set a master passphrase first.");
  expectRefused(p, "POST", "/api/hosts/a/password", R"({"password":""})", 428, "Set a master passphrase first.");
  EXPECT_FALSE(fs::exists(secretsPath(home.Path())));

  ASSERT_EQ(p.Call("POST", "/api/unlock", R"({"passphrase":"master"})").code, 200);
  auto s = ok(p, "POST", "/api/hosts/a.example/password", R"({"password":"s3cret"})");
  EXPECT_TRUE(s["hosts"][0]["password"].get<bool>());
  EXPECT_TRUE(s["hosts"][1]["password"].get<bool>());
  EXPECT_EQ(s["hosts"][1]["auth"], "password");
  EXPECT_FALSE(s["locked"].get<bool>());
  auto v = vaultOnDisk(p);
  ASSERT_EQ(v.Identities.size(), 2u);
  EXPECT_EQ(v.Identities[0].PasswordRef, "pw_ops");  // every record with that ID
  EXPECT_EQ(v.Identities[1].PasswordRef, "pw_ops");
  auto secrets = readSecrets(home.Path(), "master");
  ASSERT_TRUE(secrets);
  EXPECT_EQ(*secrets, (std::map<std::string, std::string>{{"pw_ops", "s3cret"}}));

  // Cleared through the other host of the group.
  s = ok(p, "POST", "/api/hosts/b/password", R"({"password":""})");
  EXPECT_FALSE(s["hosts"][0]["password"].get<bool>());
  v = vaultOnDisk(p);
  EXPECT_EQ(v.Identities[0].PasswordRef, "");
  EXPECT_EQ(v.Identities[1].PasswordRef, "");
  secrets = readSecrets(home.Path(), "master");
  ASSERT_TRUE(secrets);
  EXPECT_TRUE(secrets->empty());

  // Clearing a password that was never stored is no failure.
  ok(p, "POST", "/api/hosts/b/password", R"({"password":""})");
  expectRefused(p, "POST", "/api/hosts/b/password", R"({"password":false})", 400,
                "json: cannot unmarshal bool into field password of type string");
}

// The secrets file exists but nothing opens it: storing and clearing are both
// refused with the failure's text, and nothing changes on disk.
TEST(Passwords, SecretsFileThatDoesNotOpen) {
  testsupport::TempDir home("api-pw");
  writeVault(home.Path(), R"(hosts:
  - id: a
    address: a.example
    identity: ops
identities:
  - id: ops
    username: ops
    password_ref: pw_ops
)");
  makeSecrets(home.Path(), "master", {{"pw_ops", "old"}});
  auto secretsBefore = testsupport::ReadFile(secretsPath(home.Path()));
  Program p(QUILLOT_APP, home.Path());
  EXPECT_TRUE(stateOf(p)["locked"].get<bool>());
  expectRefused(p, "POST", "/api/hosts/a/password", R"({"password":""})", 500, "locked");
  expectRefused(p, "POST", "/api/hosts/a/password", R"({"password":"new"})", 500, "locked");
  EXPECT_EQ(testsupport::ReadFile(p.VaultFile()).find("password_ref: pw_ops") != std::string::npos, true);
  EXPECT_EQ(testsupport::ReadFile(secretsPath(home.Path())), secretsBefore);
  auto s = stateOf(p);
  EXPECT_TRUE(s["locked"].get<bool>());
  EXPECT_TRUE(s["hosts"][0]["password"].get<bool>());
}

TEST(Groups, Add) {
  testsupport::TempDir home("api-groups");
  Program p(QUILLOT_APP, home.Path());
  auto s = ok(p, "POST", "/api/groups", R"({"name":"  Web Servers ","parent":" up "})");
  ASSERT_EQ(s["groups"].size(), 1u);
  EXPECT_EQ(s["groups"][0], json::parse(R"({"id":"web-servers","name":"Web Servers","parent":" up "})"));
  auto v = vaultOnDisk(p);
  ASSERT_EQ(v.Groups.size(), 1u);
  EXPECT_EQ(v.Groups[0].ID, "web-servers");
  EXPECT_EQ(v.Groups[0].Name, "Web Servers");
  EXPECT_EQ(v.Groups[0].Parent, " up ");

  expectRefused(p, "POST", "/api/groups", R"({"name":"web servers"})", 409,
                "A group called web-servers already exists.");
  expectRefused(p, "POST", "/api/groups", R"({"name":" \t "})", 400, "Give the group a name.");
  expectRefused(p, "POST", "/api/groups", R"({"parent":"x"})", 400, "Give the group a name.");
  expectRefused(p, "POST", "/api/groups", R"({"name":1})", 400,
                "json: cannot unmarshal number into field name of type string");

  ok(p, "POST", "/api/groups", R"({"name":"!!!"})");
  expectRefused(p, "POST", "/api/groups", R"({"name":"???"})", 409, "A group called group already exists.");
  v = vaultOnDisk(p);
  ASSERT_EQ(v.Groups.size(), 2u);
  EXPECT_EQ(v.Groups[1].ID, "group");
  EXPECT_EQ(v.Groups[1].Name, "!!!");
  EXPECT_EQ(v.Groups[1].Parent, "");
}

}  // namespace

/*
 * Tests Store::Resolve through the fixture's both helper, which resolves each host twice: once by
 * scanning the vault's lists and once through an Index built from the current vault. It then
 * checks that the two agree on success, on every field, and on the error text. The fixture's store
 * comes from Empty, so nothing is read from disk, and each test edits the vault in place before
 * resolving. The cases cover the defaults, the port from endpoints, precedence along the group
 * chain, first-match lookup by ID or name, the depth limit, cycle detection and missing
 * references.
 */
#include <gtest/gtest.h>

#include "store/store.h"

namespace store {
namespace {

using Env = std::map<std::string, std::string>;

class ResolveTest : public ::testing::Test {
 protected:
  // Empty reads nothing, so the path needs no file; the vault starts with empty lists.
  Store s_ = Empty("/nonexistent/vault.yaml");
  model::Vault& v() { return s_.Vault(); }

  // Resolves by scanning the lists and through an index of the vault; the
  // two must give the same answer.
  errs::Result<Resolved> both(const model::Host& h) {
    auto scanned = s_.Resolve(h);
    // An Index refers into the vault as it is now, so it is rebuilt on every call; an index built
    // before a test's edits could point at moved records.
    Index index(v());
    auto indexed = s_.Resolve(h, &index);
    EXPECT_EQ(scanned.has_value(), indexed.has_value());
    if (scanned && indexed) {
      EXPECT_EQ(indexed->Host, scanned->Host);
      EXPECT_EQ(indexed->Port, scanned->Port);
      EXPECT_EQ(indexed->Identity, scanned->Identity);
      EXPECT_EQ(indexed->Jump, scanned->Jump);
      EXPECT_EQ(indexed->Env, scanned->Env);
    } else if (!scanned && !indexed) {
      // When both fail, the message and whether ErrNotFound is wrapped must match as well, so
      // callers cannot tell which path ran.
      EXPECT_EQ(indexed.error().Text(), scanned.error().Text());
      EXPECT_EQ(errs::Is(indexed.error(), ErrNotFound), errs::Is(scanned.error(), ErrNotFound));
    }
    // Tests assert on the scanning result; the indexed one is only compared against it.
    return scanned;
  }
  Resolved resolve(const model::Host& h) {
    auto r = both(h);
    EXPECT_TRUE(r) << r.error().Text();
    // On an unexpected failure a default Resolved is returned, so the caller's later expectations
    // fail instead of reading a missing value.
    return r ? *r : Resolved{};
  }
  std::string failure(const model::Host& h) {
    auto r = both(h);
    EXPECT_FALSE(r);
    // An unexpected success yields an empty string, which no expected message equals.
    return r ? std::string() : r.error().Text();
  }
  // Groups g1 -> g2 -> ... -> gn, each the parent of the one before.
  void chain(int n) {
    // For n = 3: g1 has parent g2, g2 has parent g3, and g3 has parent "" and ends the chain;
    // hosts that start at g1 climb toward gn.
    for (int i = 1; i <= n; ++i)
      v().Groups.push_back({.ID = fmt::format("g{}", i), .Name = fmt::format("G{}", i),
                            .Parent = i < n ? fmt::format("g{}", i + 1) : ""});
  }
};

TEST_F(ResolveTest, HostWithoutGroupOrEndpoints) {
  v().Identities.push_back({.ID = "me", .Username = "alice"});
  model::Host h{.ID = "h", .Address = "a", .Identity = "me", .Jump = "j", .Env = Env{{"X", "1"}}};
  Resolved r = resolve(h);
  // The host is carried through as given, and with no endpoints the port falls back to 22.
  EXPECT_EQ(r.Host, h);
  EXPECT_EQ(r.Port, 22);
  EXPECT_EQ(r.Identity.Username, "alice");
  EXPECT_EQ(r.Jump, "j");
  EXPECT_EQ(r.Env, (Env{{"X", "1"}}));

  // Naming no identity is not an error; the identity is a default-constructed value.
  Resolved bare = resolve(model::Host{.ID = "b", .Address = "b"});
  EXPECT_EQ(bare.Identity, model::Identity{});
  EXPECT_TRUE(bare.Env.empty());
}

TEST_F(ResolveTest, PortFromTheFirstSshEndpoint) {
  // Only the first endpoint whose Type is exactly "ssh" counts. Its port 0 gives 22 even when a
  // later ssh endpoint has 2222, "SSH" does not match, and a negative port is passed through
  // unchanged.
  struct Case {
    std::vector<model::Endpoint> eps;
    int64_t want;
  } cases[] = {
      {{{.Type = "ssh", .Port = 2222}}, 2222},
      {{{.Type = "ssh", .Port = 0}, {.Type = "ssh", .Port = 2222}}, 22},
      {{{.Type = "mosh", .Port = 60000}, {.Type = "ssh", .Port = 2200}}, 2200},
      {{{.Type = "SSH", .Port = 2222}}, 22},
      {{{.Type = "ssh", .Port = -5}}, -5},
  };
  for (const auto& c : cases) {
    model::Host h{.ID = "h", .Address = "a", .Endpoint = c.eps};
    EXPECT_EQ(resolve(h).Port, c.want);
  }
}

TEST_F(ResolveTest, NearestGroupWinsAndHostWinsOverGroups) {
  // The chain here is child, parent, grand; child sets nothing, so each setting comes from the
  // nearest group that has it.
  v().Identities = {{.ID = "ops", .Username = "o"}, {.ID = "admin", .Username = "a"}};
  v().Groups = {
      {.ID = "child", .Name = "Child", .Parent = "parent"},
      {.ID = "parent", .Name = "Parent", .Parent = "grand", .Identity = "ops", .Jump = "j-parent",
       .Env = Env{{"B", "2"}}},
      {.ID = "grand", .Name = "Grand", .Identity = "admin", .Jump = "j-grand", .Env = Env{{"A", "1"}, {"B", "1"}}},
  };
  model::Host h{.ID = "h", .Address = "a", .Group = "child", .Env = Env{{"C", "3"}, {"A", "4"}}};
  Resolved r = resolve(h);
  EXPECT_EQ(r.Identity.ID, "ops");
  EXPECT_EQ(r.Jump, "j-parent");
  // Env merges outward-in. Grand gives A=1, B=1; parent overrides B=2; the host adds C=3 and
  // overrides A=4, giving A=4, B=2, C=3.
  EXPECT_EQ(r.Env, (Env{{"A", "4"}, {"B", "2"}, {"C", "3"}}));
  EXPECT_EQ(r.Host.Env, h.Env);  // the host itself is not changed

  // The host's own identity and jump beat every group in the chain.
  h.Identity = "admin";
  h.Jump = "own";
  r = resolve(h);
  EXPECT_EQ(r.Identity.ID, "admin");
  EXPECT_EQ(r.Jump, "own");
}

TEST_F(ResolveTest, GroupByNameAndFirstMatchWins) {
  v().Identities = {{.ID = "i1", .Username = "u1"}, {.ID = "i2", .Username = "u2"}};
  v().Groups = {{.ID = "a", .Name = "b", .Identity = "i1"}, {.ID = "b", .Name = "B", .Identity = "i2"}};
  // A group reference matches a group's ID or its name; "B" matches only the second group's name.
  EXPECT_EQ(resolve({.ID = "h", .Address = "x", .Group = "B"}).Identity.ID, "i2");
  // "b" is the first group's name and the second group's ID: the first wins.
  EXPECT_EQ(resolve({.ID = "h", .Address = "x", .Group = "b"}).Identity.ID, "i1");

  // Repeated IDs and names: the first record in the list is the one found.
  v().Identities.push_back({.ID = "i1", .Username = "later"});
  v().Groups.push_back({.ID = "c", .Name = "b", .Identity = "i2"});
  v().Groups.push_back({.ID = "a", .Name = "A2", .Identity = "i2"});
  v().Groups.insert(v().Groups.begin(), {.ID = "z", .Name = "B", .Identity = "i1"});
  // The list is now z(B), a(b), b(B), c(b), a(A2). "a" first matches group a named b, whose
  // identity i1 is looked up as the first "i1" in the list, so its username is u1 and not "later".
  EXPECT_EQ(resolve({.ID = "h", .Address = "x", .Group = "a"}).Identity.Username, "u1");
  EXPECT_EQ(resolve({.ID = "h", .Address = "x", .Group = "b"}).Identity.ID, "i1");
  EXPECT_EQ(resolve({.ID = "h", .Address = "x", .Group = "B"}).Identity.ID, "i1");  // z's name, before b's ID
  // A2 belongs only to the repeated ID a, and is reachable by name even though the ID a finds the
  // earlier group.
  EXPECT_EQ(resolve({.ID = "h", .Address = "x", .Group = "A2"}).Identity.ID, "i2");
}

TEST_F(ResolveTest, ChainDepthLimit) {
  // Exactly 32 groups is allowed, and the chain lists every one of them.
  chain(32);
  EXPECT_TRUE(both({.ID = "h", .Address = "x", .Group = "g1"}));
  ASSERT_EQ(s_.groupChain("g1")->size(), 32u);

  // A 33rd reference is refused by depth before it is looked up at all.
  v().Groups.back().Parent = "missing";
  // The message names the unresolved reference and the depth, not "not found", so the depth is
  // checked before the lookup.
  EXPECT_EQ(failure({.ID = "h", .Address = "x", .Group = "g1"}), "group \"missing\": nesting deeper than 32");
  v().Groups.clear();
  chain(33);
  // With 33 groups, g33 is the reference that would exceed the limit.
  EXPECT_EQ(failure({.ID = "h", .Address = "x", .Group = "g1"}), "group \"g33\": nesting deeper than 32");
}

TEST_F(ResolveTest, CyclesAreFoundByReference) {
  // A group whose parent is itself repeats its reference at once.
  v().Groups = {{.ID = "self", .Name = "Self", .Parent = "self"}};
  EXPECT_EQ(failure({.ID = "h", .Address = "x", .Group = "self"}), "group \"self\": cycle in parent chain");

  v().Groups = {{.ID = "a", .Name = "A", .Parent = "b"}, {.ID = "b", .Name = "B", .Parent = "a"}};
  // a to b to a: the repeated reference "a" is the one the message names.
  EXPECT_EQ(failure({.ID = "h", .Address = "x", .Group = "a"}), "group \"a\": cycle in parent chain");

  // Reaching one group by its name and by its ID passes it twice before a
  // reference repeats.
  v().Groups = {{.ID = "a", .Name = "A", .Parent = "b"}, {.ID = "b", .Name = "B", .Parent = "A"}};
  // a, b, A (group a again), then b repeats.
  auto c = s_.groupChain("a");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "group \"b\": cycle in parent chain");
}

// The missing group is reported even though the identity named beside it exists.
TEST_F(ResolveTest, MissingGroupAndIdentity) {
  v().Identities = {{.ID = "ops", .Name = "Operations", .Username = "o"}};
  auto r = both({.ID = "h", .Address = "x", .Group = "nope", .Identity = "ops", .Jump = "j"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "group \"nope\": not found");
  EXPECT_TRUE(errs::Is(r.error(), ErrNotFound));

  // Identities are found by ID only; the name "Operations" finds nothing.
  auto byName = both({.ID = "h", .Address = "x", .Identity = "Operations"});
  ASSERT_FALSE(byName);
  EXPECT_EQ(byName.error().Text(), "identity \"Operations\": not found");
  EXPECT_TRUE(errs::Is(byName.error(), ErrNotFound));

  // A dangling jump reference is not followed here.
  EXPECT_EQ(resolve({.ID = "h", .Address = "x", .Jump = "ghost"}).Jump, "ghost");
}

}  // namespace
}  // namespace store

/*
 * Tests change stamping and tombstones through real saves and reloads of a vault file in a fresh
 * temporary folder. Each loaded store reads the fixture's now_ as its clock, and tick moves that
 * clock between saves, so each stamp can be checked against a known time. The tests cover first
 * saves, saves without edits, partial edits, list ordering, deletions and returns, expiry, and a
 * failed save; cloneVault and the Same* comparisons are also tested directly.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "store/store.h"

namespace store {
namespace {

namespace fs = std::filesystem;

// A store on a temporary folder whose clock the test moves by hand.
class StampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs in place, so tmpl then holds the created folder's name.
    char tmpl[] = "/tmp/stamp-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/vault.yaml";
  }
  void TearDown() override { fs::remove_all(dir_); }

  Store load() {
    // The first load in each test finds no file and gives an empty vault with an empty baseline.
    auto s = Load(path_);
    EXPECT_TRUE(s) << s.error().Text();
    // The clock captures this and reads now_ on each call, so a later tick affects saves of stores
    // loaded earlier.
    s->setClock([this] { return now_; });
    return std::move(*s);
  }
  void save(Store& s) {
    auto r = s.Save();
    ASSERT_TRUE(r) << r.error().Text();
  }
  void tick(int64_t ns = model::Time::second) { now_ = now_.Add(ns); }

  std::string dir_, path_;
  model::Time now_ = model::Time::FromCivil(2025, 6, 1, 12, 0, 0);
};

model::Vault sample() {
  model::Vault v;
  v.Hosts = {{.ID = "web", .Address = "1", .Tags = std::vector<std::string>{"a", "b"},
              .Env = std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}},
             {.ID = "db", .Address = "2"}};
  v.Groups = {{.ID = "g", .Name = "G"}};
  v.Identities = {{.ID = "i", .Username = "u"}};
  v.Snippets = {{.ID = "s", .Name = "S", .Command = "c"}};
  v.Tunnels = {{.ID = "t", .Host = "web", .Kind = "local", .LocalPort = 1}};
  return v;
}

TEST_F(StampTest, FirstSaveStampsEverythingAndBuriesNothing) {
  // With an empty baseline every record counts as new, and there is nothing to bury.
  Store s = load();
  s.Vault() = sample();
  save(s);
  const auto& v = s.Vault();
  for (const auto& h : v.Hosts) EXPECT_EQ(h.UpdatedAt, now_);
  EXPECT_EQ(v.Groups[0].UpdatedAt, now_);
  EXPECT_EQ(v.Identities[0].UpdatedAt, now_);
  EXPECT_EQ(v.Snippets[0].UpdatedAt, now_);
  EXPECT_EQ(v.Tunnels[0].UpdatedAt, now_);
  EXPECT_TRUE(v.Tombstones.empty());
}

TEST_F(StampTest, SavingWithoutEditsStampsNothing) {
  Store s = load();
  s.Vault() = sample();
  save(s);
  const model::Time first = now_;
  tick();
  save(s);
  // A reloaded store's baseline is rebuilt from the file, so it too matches the saved records.
  Store r = load();  // and across a reload
  tick();
  save(r);
  for (const auto& h : r.Vault().Hosts) EXPECT_EQ(h.UpdatedAt, first);
  EXPECT_EQ(r.Vault().Tunnels[0].UpdatedAt, first);
  // The vault's own UpdatedAt moves on every save, even with no record changed.
  EXPECT_EQ(r.Vault().UpdatedAt, now_);
}

TEST_F(StampTest, OnlyChangedRecordsAreStamped) {
  Store s = load();
  s.Vault() = sample();
  save(s);
  const model::Time first = now_;
  tick();
  s.Vault().Hosts[1].Label = "changed";
  std::swap(s.Vault().Hosts[0], s.Vault().Hosts[1]);  // reordering stamps nothing
  s.Vault().UI.Theme = "new";                          // nor does the theme
  save(s);
  const auto& v = s.Vault();
  // After the swap db sits first; it is matched by ID and stamped for its new label, while web
  // keeps its first stamp.
  EXPECT_EQ(v.Hosts[0].ID, "db");
  EXPECT_EQ(v.Hosts[0].UpdatedAt, now_);
  EXPECT_EQ(v.Hosts[1].UpdatedAt, first);
  EXPECT_EQ(v.Groups[0].UpdatedAt, first);
  EXPECT_EQ(v.Snippets[0].UpdatedAt, first);
}

TEST_F(StampTest, TagOrderCountsEnvOrderDoesNot) {
  Store s = load();
  s.Vault() = sample();
  save(s);
  const model::Time first = now_;
  tick();
  auto& web = s.Vault().Hosts[0];
  // Env is a map, so listing the pairs in another order builds an equal value and nothing is
  // stamped.
  web.Env = std::map<std::string, std::string>{{"B", "2"}, {"A", "1"}};
  save(s);
  EXPECT_EQ(s.Vault().Hosts[0].UpdatedAt, first);
  tick();
  // Tags is a list, so reversing it is a change.
  s.Vault().Hosts[0].Tags = std::vector<std::string>{"b", "a"};
  save(s);
  EXPECT_EQ(s.Vault().Hosts[0].UpdatedAt, now_);
}

TEST_F(StampTest, PresentButEmptyListDiffersUntilReread) {
  Store s = load();
  s.Vault() = sample();
  save(s);
  tick();
  // An empty list is a different value from an absent one, but the baseline's round trip through
  // text drops the empty list (see CloneVault). The record therefore differs from its baseline at
  // every save.
  s.Vault().Hosts[1].Tags = std::vector<std::string>{};
  save(s);
  EXPECT_EQ(s.Vault().Hosts[1].UpdatedAt, now_);
  tick();
  save(s);
  EXPECT_EQ(s.Vault().Hosts[1].UpdatedAt, now_);  // stamped again
  const model::Time last = now_;
  // The reread file lacks the empty list just as the baseline does, so the record finally compares
  // equal.
  Store r = load();
  tick();
  save(r);
  EXPECT_EQ(r.Vault().Hosts[1].UpdatedAt, last);
}

TEST_F(StampTest, DeletionLeavesOneTombstoneAndReturnRemovesIt) {
  Store s = load();
  s.Vault() = sample();
  // This existing tombstone is neither expired nor matched by a present snippet, so it survives
  // the save.
  s.Vault().Tombstones.push_back({.Kind = "snippet", .ID = "old", .DeletedAt = now_});
  save(s);
  tick();
  const model::Time deleted = now_;
  model::Tunnel gone = s.Vault().Tunnels[0];
  s.Vault().Tunnels.clear();
  ASSERT_TRUE(s.RemoveHost("db"));
  s.Vault().Groups.clear();
  save(s);
  auto& stones = s.Vault().Tombstones;
  // Each deleted record gives exactly one tombstone, appended after the old one in the per-kind
  // order of stampChanges (host, group, tunnel), all with the deletion save's time.
  ASSERT_EQ(stones.size(), 4u);
  EXPECT_EQ(stones[0].ID, "old");
  EXPECT_EQ(stones[1], (model::Tombstone{.Kind = "host", .ID = "db", .DeletedAt = deleted}));
  EXPECT_EQ(stones[2], (model::Tombstone{.Kind = "group", .ID = "g", .DeletedAt = deleted}));
  EXPECT_EQ(stones[3], (model::Tombstone{.Kind = "tunnel", .ID = "t", .DeletedAt = deleted}));
  tick();
  save(s);
  EXPECT_EQ(s.Vault().Tombstones.size(), 4u);  // no second tombstone

  tick();
  s.Vault().Tunnels.push_back(gone);
  save(s);
  // The returned tunnel's tombstone is dropped because its ID is present again, and it is stamped
  // because the baseline no longer has it.
  ASSERT_EQ(s.Vault().Tombstones.size(), 3u);
  EXPECT_EQ(s.Vault().Tunnels[0].UpdatedAt, now_);  // new against the baseline
}

TEST_F(StampTest, DeletedAndAddedAgainInOneSaveLeavesNoTombstone) {
  Store s = load();
  s.Vault() = sample();
  save(s);
  const model::Time first = now_;
  tick();
  model::Host db = s.Vault().Hosts[1];
  ASSERT_TRUE(s.RemoveHost("db"));
  // Matching is by ID against the baseline, so a removal and re-add with unchanged fields between
  // two saves is not a change.
  ASSERT_TRUE(s.AddHost(db));
  save(s);
  EXPECT_TRUE(s.Vault().Tombstones.empty());
  // AddHost appends, which puts db back in its old place.
  EXPECT_EQ(s.Vault().Hosts[1].UpdatedAt, first);
}

TEST_F(StampTest, TombstonesExpireAfterNinetyDays) {
  Store s = load();
  // Traced: exact is exactly the TTL old and is kept; older is dropped; future is kept because its
  // age is negative; ancient, at the zero time, is dropped. back is dropped because host back
  // exists. web is kept because no group web exists.
  s.Vault().Tombstones = {
      {.Kind = "host", .ID = "exact", .DeletedAt = now_.Add(-tombstoneTTL)},
      {.Kind = "host", .ID = "older", .DeletedAt = now_.Add(-tombstoneTTL - 1)},
      {.Kind = "weird", .ID = "future", .DeletedAt = now_.Add(model::Time::day)},
      {.Kind = "weird", .ID = "ancient", .DeletedAt = model::Time{}},
      {.Kind = "host", .ID = "back", .DeletedAt = now_},
      {.Kind = "group", .ID = "web", .DeletedAt = now_},
  };
  s.Vault().Hosts.push_back({.ID = "back", .Address = "x"});
  save(s);
  std::vector<std::string> kept;
  for (const auto& t : s.Vault().Tombstones) kept.push_back(t.ID);
  EXPECT_EQ(kept, (std::vector<std::string>{"exact", "future", "web"}));
}

// stampChanges runs before the write, so a failed save leaves its tombstone in the vault. The
// baseline moves only after a successful write, so the next save buries the same host again.
TEST_F(StampTest, FailedSaveKeepsStampsAndBaseline) {
  Store s = load();
  s.Vault() = sample();
  save(s);
  tick();
  s.Vault().Hosts.pop_back();
  // The vault file is replaced by a non-empty folder of the same name.
  fs::remove(path_);
  fs::create_directories(path_ + "/x");  // the rename will fail
  ASSERT_FALSE(s.Save());
  ASSERT_EQ(s.Vault().Tombstones.size(), 1u);
  EXPECT_EQ(s.baseline().Hosts.size(), 2u);
  fs::remove_all(path_);
  tick();
  save(s);
  // The failed save's tombstone stays and the next save adds another.
  EXPECT_EQ(s.Vault().Tombstones.size(), 2u);
}

TEST(CloneVault, CopiesOnlyWhatTheDocumentHolds) {
  model::Vault v = sample();
  v.Hosts[1].Tags = std::vector<std::string>{};
  model::Vault c = cloneVault(v);
  // The clone drops the present-but-empty list, which is why an empty list keeps differing from
  // its baseline.
  EXPECT_FALSE(c.Hosts[1].Tags.has_value());
  EXPECT_EQ(c.Hosts[0], v.Hosts[0]);
  v.Hosts[0].Label = "edit";
  // The clone is independent: editing the source afterwards leaves it unchanged.
  EXPECT_TRUE(c.Hosts[0].Label.empty());
  model::Vault bad;
  bad.UI.Theme = "\xff";
  EXPECT_EQ(cloneVault(bad), model::Vault{});
}

TEST(Same, IgnoresOnlyUpdatedAt) {
  model::Host a{.ID = "x", .Address = "y", .UpdatedAt = model::Time::FromUnix(5)};
  model::Host b = a;
  b.UpdatedAt = model::Time::FromUnix(6);
  EXPECT_TRUE(SameHost(a, b));
  // An empty map is not the same as an absent Env, so SameHost sees a difference.
  b.Env = std::map<std::string, std::string>{};
  EXPECT_FALSE(SameHost(a, b));
  model::Tunnel t1{.ID = "t", .LocalPort = 1}, t2{.ID = "t", .LocalPort = 2};
  EXPECT_FALSE(SameTunnel(t1, t2));
}

}  // namespace
}  // namespace store

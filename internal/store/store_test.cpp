/*
 * Tests for the vault store and its path helpers; each fixture test works in its own fresh
 * temporary folder. They run Load, LoadWith, Empty and Save against real files and pin the clock
 * to one fixed time, so written timestamps can be compared byte for byte. They check both what
 * lands on disk and what stays untouched when a load or save fails, and they cover the host,
 * identity and snippet lookups. Some tests overwrite the process-wide file operations from sysx to
 * inject failures or watch flushes, and one forks so that a swapped rename can kill a save
 * halfway.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "sysx/files.h"

namespace store {
namespace {

namespace fs = std::filesystem;

// Reads the file as raw bytes; a missing file reads as an empty string, because the stream simply
// yields nothing.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Keeps only the permission bits, so 0600 compares directly. EXPECT rather than ASSERT lets it
// return a value; on a failed stat the zeroed struct yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Sorted so that tests can compare against a fixed, ordered vector whatever order the folder lists
// in.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so dir_ is a new, empty folder for each test.
  void SetUp() override {
    char tmpl[] = "/tmp/store-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Gives the owner full rights back first, so remove_all can enter and delete everything in the
    // folder.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // A clock that always returns t, so every stamp a save writes is known in advance.
  static Clock fixed(model::Time t) {
    return [t] { return t; };
  }

  std::string dir_;
  // The 250'000'000 ns fraction is what makes the saved text end in "07.25Z" in the first save
  // test.
  const model::Time t0_ = model::Time::FromCivil(2025, 3, 4, 5, 6, 7, 250'000'000);
};

TEST(Paths, ReplaceExtension) {
  struct Case {
    const char* in;
    const char* key;
    const char* enc;
  } cases[] = {
      {"/data/my.vault.yml", "/data/my.vault.key", "/data/my.vault.enc"},
      {"/data/vault", "/data/vault.key", "/data/vault.enc"},
      {"/data.d/vault", "/data.d/vault.key", "/data.d/vault.enc"},
      {"/data/.vault", "/data/.key", "/data/.enc"},
      {"vault.yaml", "vault.key", "vault.enc"},
  };
  // The cases show the rule: the part after the file name's last dot is swapped, and a name with
  // no dot gets one appended. A dot in a folder name ("data.d") is not used, and a name that
  // starts with a dot (".vault") loses all of it.
  for (const auto& c : cases) {
    EXPECT_EQ(KeyPath(c.in), c.key) << c.in;
    EXPECT_EQ(EncPath(c.in), c.enc) << c.in;
  }
}

// The three variables are saved and put back at the end. In between, the test shows that a
// non-empty vault variable is returned as given, and that an empty one counts as unset. Next come
// the config folder (XDG_CONFIG_HOME before HOME off Apple), and finally no result at all once
// HOME is gone.
TEST(Paths, DefaultPathFromEnvironment) {
  const char* oldVault = std::getenv("QUILLOT_VAULT");
  const std::string savedVault = oldVault ? oldVault : "";
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const std::string savedXdg = oldXdg ? oldXdg : "";

  setenv("QUILLOT_VAULT", "rel/my.vault.yml", 1);
  EXPECT_EQ(*DefaultPath(), "rel/my.vault.yml");
  setenv("QUILLOT_VAULT", "", 1);
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/someone", 1);
#ifdef __APPLE__
  EXPECT_EQ(*DefaultPath(), "/home/someone/Library/Application Support/quillot/vault.yaml");
#else
  EXPECT_EQ(*DefaultPath(), "/home/someone/.config/quillot/vault.yaml");
  setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(*DefaultPath(), "/xdg/quillot/vault.yaml");
  unsetenv("XDG_CONFIG_HOME");
#endif
  unsetenv("HOME");
  auto none = DefaultPath();
  ASSERT_FALSE(none);

  // Unset variables are unset again rather than set to an empty string, which DefaultPath treats
  // differently.
  oldVault ? setenv("QUILLOT_VAULT", savedVault.c_str(), 1) : unsetenv("QUILLOT_VAULT");
  oldHome ? setenv("HOME", savedHome.c_str(), 1) : unsetenv("HOME");
  oldXdg ? setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
}

// Loading a path that does not exist succeeds with an empty version-1 vault and creates not even
// the folder. Only Save makes the folder (0700) and the file (0600), and a vault with no content
// is written as just its version and updated_at. No temporary file is left beside it.
TEST_F(StoreTest, MissingVaultLoadsEmptyAndCreatesNothing) {
  const std::string p = path("sub/vault.yaml");
  auto s = Load(p);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Vault().Version, 1);
  EXPECT_TRUE(s->Vault().Hosts.empty());
  EXPECT_FALSE(fs::exists(path("sub")));

  s->setClock(fixed(t0_));
  ASSERT_TRUE(s->Save());
  EXPECT_EQ(modeOf(path("sub")), 0700u);
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(readAll(p), "version: 1\nupdated_at: 2025-03-04T05:06:07.25Z\n");
  EXPECT_EQ(listDir(path("sub")), std::vector<std::string>{"vault.yaml"});
}

// A zero-byte file is read like a missing one: an empty vault at version 1.
TEST_F(StoreTest, EmptyFileLoadsAsEmptyVault) {
  writeAll(path("vault.yaml"), "");
  auto s = Load(path("vault.yaml"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Vault().Version, 1);
}

// An older version loads as it is and is written back as version 1. A newer one is refused before
// anything is written, so the file keeps its exact bytes.
TEST_F(StoreTest, VersionsOldAndNew) {
  writeAll(path("vault.yaml"), "version: 0\nhosts:\n  - id: a\n    address: x\n");
  auto s = Load(path("vault.yaml"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Vault().Version, 0);
  s->setClock(fixed(t0_));
  ASSERT_TRUE(s->Save());
  EXPECT_EQ(readAll(path("vault.yaml")).rfind("version: 1\n", 0), 0u);

  const std::string newer = "version: 2\nhosts:\n  - id: a\n    address: x\n";
  writeAll(path("vault.yaml"), newer);
  auto n = Load(path("vault.yaml"));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "vault version 2 is newer than this build supports (1)");
  EXPECT_EQ(readAll(path("vault.yaml")), newer);
}

// A duplicate key is a parse error that names the line and leaves the file as it was. A folder at
// the vault path fails while reading rather than while parsing.
TEST_F(StoreTest, UnreadableVaultsFailAndStayOnDisk) {
  const std::string bad = "hosts:\n  - id: a\n    id: b\n";
  writeAll(path("vault.yaml"), bad);
  auto r = Load(path("vault.yaml"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("parse vault: yaml: line 3", 0), 0u) << r.error().Text();
  EXPECT_EQ(readAll(path("vault.yaml")), bad);

  fs::create_directory(path("dir.yaml"));
  auto d = Load(path("dir.yaml"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text().rfind("read vault: ", 0), 0u) << d.error().Text();
}

// Only known fields survive a load, so a save rewrites the file without the unknown key.
TEST_F(StoreTest, UnknownKeysAreDroppedAtTheNextSave) {
  writeAll(path("vault.yaml"), "version: 1\nhosts:\n  - id: a\n    address: x\n    notes: keep me?\n");
  auto s = Load(path("vault.yaml"));
  ASSERT_TRUE(s);
  s->setClock(fixed(t0_));
  ASSERT_TRUE(s->Save());
  EXPECT_EQ(readAll(path("vault.yaml")).find("notes"), std::string::npos);
}

// What a record gets through a merge key is kept by the next save, written
// out in the record; a tag with no meaning here refuses the file with its
// line, and the file stays as it was.
TEST_F(StoreTest, MergedValuesSurviveASaveAndUnknownTagsRefuseTheFile) {
  writeAll(path("vault.yaml"),
           "version: 1\n"
           "identities:\n"
           "  - &base\n"
           "    id: i1\n"
           "    username: deploy\n"
           "  - <<: *base\n"
           "    id: i2\n");
  auto s = Load(path("vault.yaml"));
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->Vault().Identities.size(), 2u);
  EXPECT_EQ(s->Vault().Identities[1].Username, "deploy");
  s->setClock(fixed(t0_));
  ASSERT_TRUE(s->Save());
  const std::string saved = readAll(path("vault.yaml"));
  // The merge key is gone, and the merged username is written as a value, not as an empty string.
  EXPECT_EQ(saved.find("<<"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("username: \"\""), std::string::npos) << saved;
  auto again = Load(path("vault.yaml"));
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_EQ(again->Vault().Identities.size(), 2u);
  EXPECT_EQ(again->Vault().Identities[1].ID, "i2");
  EXPECT_EQ(again->Vault().Identities[1].Username, "deploy");

  // The tag makes the load fail with its line number and quoted value, and the file is not
  // rewritten.
  const std::string tagged = "version: 1\nidentities:\n  - id: i1\n    username: !secret deploy\n";
  writeAll(path("vault.yaml"), tagged);
  auto r = Load(path("vault.yaml"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "parse vault: yaml: line 4: cannot read !secret \"deploy\" as the text of username");
  EXPECT_EQ(readAll(path("vault.yaml")), tagged);
}

// A key file next to the plain vault is enough for the plain Load to refuse with ErrEncrypted.
TEST_F(StoreTest, KeyFileMakesThePlainStoreRefuse) {
  const std::string p = path("vault.yaml");
  writeAll(p, "version: 1\n");
  writeAll(path("vault.key"), "{}");
  EXPECT_TRUE(IsEncrypted(p));
  auto r = Load(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrEncrypted));
  EXPECT_EQ(r.error().Text(), "vault is encrypted");

  Store e = Empty(p);
  e.setClock(fixed(t0_));
  e.Vault().UI.Theme = "x";
  // The refusal comes before the save stamps anything, so UpdatedAt stays zero, the plain file is
  // unchanged and no sealed file appears.
  auto saved = e.Save();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(errs::Is(saved.error(), ErrEncrypted));
  EXPECT_TRUE(e.Vault().UpdatedAt.IsZero());
  EXPECT_EQ(readAll(p), "version: 1\n");
  EXPECT_FALSE(fs::exists(path("vault.enc")));
}

// With a key, the store reads and writes vault.enc and leaves the plain file alone in both
// directions.
TEST_F(StoreTest, SealedVaultRoundTrip) {
  const std::string p = path("vault.yaml");
  writeAll(p, "version: 1\nui:\n    theme: plain-left-alone\n");
  // Builds a key file protected by the password "pw"; the parameters are passed through as given.
  auto key = atrest::CreateKeyfileForTest(path("vault.key"), "pw", atrest::Params{8192, 1, 1, {}});
  ASSERT_TRUE(key);
  auto s = LoadWith(p, *key);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Vault().Version, 1);
  EXPECT_TRUE(s->Vault().UI.Theme.empty());  // the plain file is not read
  s->setClock(fixed(t0_));
  ASSERT_TRUE(s->AddHost(model::Host{.ID = "web", .Address = "10.0.0.1"}));
  ASSERT_TRUE(s->Save());
  // The sealed file gets 0600, the plain file keeps its old text, and the host ID does not appear
  // in the sealed bytes.
  EXPECT_EQ(modeOf(path("vault.enc")), 0600u);
  EXPECT_EQ(readAll(p), "version: 1\nui:\n    theme: plain-left-alone\n");
  EXPECT_EQ(readAll(path("vault.enc")).find("web"), std::string::npos);

  auto again = LoadWith(p, *key);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->Vault().Hosts.size(), 1u);
  // The host added before the save carries the fixed clock's time, converted to UTC.
  EXPECT_EQ(again->Vault().Hosts[0].UpdatedAt, t0_.UTC());

  // A sealed vault that does not open is reported and left alone.
  const std::string before = readAll(path("vault.enc"));
  // A key made from fixed bytes, not the one the vault was sealed with.
  auto other = atrest::KeyForTest(atrest::Bytes(32, 9));
  auto wrong = LoadWith(p, other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(),
            "read vault: encrypted file does not open: it is corrupt, or belongs to another vault");
  // Five bytes are too few for a sealed file, which is reported as truncated, not as failing to
  // open.
  writeAll(path("vault.enc"), "short");
  auto truncated = LoadWith(p, *key);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().Text(), "read vault: encrypted file is truncated");
}

TEST_F(StoreTest, VaultPathThatIsItsOwnKeyOrSealedFileIsRefused) {
  // For each of these names KeyPath or EncPath gives back the name itself, so Load and Save both
  // refuse it and nothing is created.
  for (const char* name : {"x.key", "x.enc", ".key", ".enc"}) {
    const std::string p = path(name);
    auto r = Load(p);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().Text().find("is also the path of its key file or sealed vault"), std::string::npos);
    Store e = Empty(p);
    e.setClock(fixed(t0_));
    ASSERT_FALSE(e.Save()) << name;
    EXPECT_FALSE(fs::exists(p)) << name;
  }
}

TEST_F(StoreTest, FailedRenameKeepsTheOldFileAndNoTemporary) {
  const std::string p = path("vault.yaml");
  // A non-empty folder in the vault's place makes the rename fail.
  fs::create_directories(p + "/inside");
  Store s = Empty(p);
  s.setClock(fixed(t0_));
  s.Vault().UI.Theme = "t";
  auto r = s.Save();
  ASSERT_FALSE(r);
  // The error begins with the failing operation, and the listing shows the temporary file was
  // removed.
  EXPECT_EQ(r.error().Text().rfind("rename ", 0), 0u) << r.error().Text();
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{"vault.yaml"});
  // The failed save's stamps stay in memory; the baseline does not move.
  EXPECT_EQ(s.Vault().UpdatedAt, t0_.UTC());
  EXPECT_TRUE(s.baseline().UpdatedAt.IsZero());
}

// The byte 0xff is not valid UTF-8, so the second save fails before the rename; the file keeps its
// first content and no temporary remains.
TEST_F(StoreTest, TextThatCannotBeWrittenFailsTheSaveAndKeepsTheFile) {
  const std::string p = path("vault.yaml");
  Store s = Empty(p);
  s.setClock(fixed(t0_));
  ASSERT_TRUE(s.Save());
  const std::string before = readAll(p);
  s.Vault().UI.Theme = "bad \xff";
  ASSERT_FALSE(s.Save());
  EXPECT_EQ(readAll(p), before);
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{"vault.yaml"});
}

// The plain vault reaches the disk before it replaces the old one, and a
// failed flush keeps the old file.
TEST_F(StoreTest, PlainVaultIsFlushedBeforeTheRename) {
  // Static because the fsync replacement must be a lambda without captures, one that converts to a
  // plain function pointer.
  static std::string target;
  static std::vector<std::string> seenAtSync;
  target = path("vault.yaml");
  seenAtSync.clear();
  Store s = Empty(target);
  s.setClock(fixed(t0_));
  ASSERT_TRUE(s.Save());
  const std::string before = readAll(target);

  // Puts the original operations back when the test ends, even when an ASSERT returns early.
  struct Restore {
    sysx::FileOps saved = sysx::PlatformFileOps();
    ~Restore() { sysx::PlatformFileOps() = saved; }
  } restore;
  // The folder's own flush, after the rename, is not the file's.
  sysx::PlatformFileOps().fsync = [](int fd) {
    struct stat st {};
    // Records what the target holds at the moment a regular file is flushed.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) seenAtSync.push_back(readAll(target));
    return ::fsync(fd);
  };
  s.Vault().UI.Theme = "one";
  ASSERT_TRUE(s.Save());
  // Exactly one regular-file flush per save, and it sees the old content, so the temporary was
  // flushed before the rename.
  ASSERT_EQ(seenAtSync.size(), 1u);
  EXPECT_EQ(seenAtSync[0], before);  // flushed while the old file was still in place
  EXPECT_NE(readAll(target).find("theme: one"), std::string::npos);

  // Every flush now fails with EIO.
  sysx::PlatformFileOps().fsync = [](int) {
    errno = EIO;
    return -1;
  };
  const std::string good = readAll(target);
  s.Vault().UI.Theme = "two";
  auto r = s.Save();
  ASSERT_FALSE(r);
  // The error names the temporary file (".vault-" in the vault's folder) and keeps EIO testable;
  // the target and the folder listing are unchanged.
  EXPECT_EQ(r.error().Text().rfind("sync " + dir_ + "/.vault-", 0), 0u) << r.error().Text();
  EXPECT_TRUE(errs::Is(r.error(), std::errc::io_error));
  EXPECT_EQ(readAll(target), good);
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{"vault.yaml"});
}

// Hosts can be matched by ID, label or address.
TEST_F(StoreTest, HostLookup) {
  Store s = Empty(path("vault.yaml"));
  auto& hosts = s.Hosts();
  hosts.push_back({.ID = "a", .Address = "10.0.0.1", .Label = "web"});
  hosts.push_back({.ID = "web", .Address = "10.0.0.2"});
  hosts.push_back({.ID = "c", .Address = "shared"});
  hosts.push_back({.ID = "d", .Address = "shared", .Label = "dee"});
  hosts.push_back({.ID = "e", .Address = "lbl"});
  hosts.push_back({.ID = "f", .Address = "x", .Label = "lbl"});
  hosts.push_back({.ID = "g", .Address = "noLabel"});

  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {{"web", "web"}, {"shared", "c"}, {"dee", "d"}, {"lbl", "e"}, {"10.0.0.1", "a"}, {"a", "a"}};
  for (const auto& c : cases) {
    auto h = s.Host(c.ref);
    ASSERT_TRUE(h) << c.ref;
    EXPECT_EQ(h->ID, c.want) << c.ref;
  }
  auto missing = s.Host("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "host \"nope\": not found");
  EXPECT_TRUE(errs::Is(missing.error(), ErrNotFound));
  // An empty reference matches no host, not even one without a label.
  auto empty = s.Host("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "host \"\": not found");

  // Copies: editing one changes nothing.
  auto copy = s.Host("a");
  // Host returns a copy: changing it leaves the stored host's label as "web".
  copy->Label = "changed";
  EXPECT_EQ(s.Host("a")->Label, "web");
}

TEST_F(StoreTest, AddUpdateRemoveHost) {
  Store s = Empty(path("vault.yaml"));
  ASSERT_TRUE(s.AddHost({.ID = "web", .Address = "1"}));
  ASSERT_TRUE(s.AddHost({.ID = "db", .Address = "2"}));
  // An empty ID is accepted, and several hosts may share one address.
  ASSERT_TRUE(s.AddHost({.ID = "", .Address = "3"}));
  auto dup = s.AddHost({.ID = "web", .Address = "4"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "host \"web\": already exists");
  EXPECT_TRUE(errs::Is(dup.error(), ErrExists));

  // UpdateHost replaces the host with the same ID where it stands; an unknown ID fails with not
  // found.
  ASSERT_TRUE(s.UpdateHost({.ID = "db", .Address = "22", .Label = "L"}));
  EXPECT_EQ(s.Vault().Hosts[1].Address, "22");
  auto upd = s.UpdateHost({.ID = "zz"});
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().Text(), "host \"zz\": not found");

  // Removing keeps the order of the rest, so db moves to the front; a second removal of the same
  // ID fails.
  ASSERT_TRUE(s.RemoveHost("web"));
  ASSERT_EQ(s.Vault().Hosts.size(), 2u);
  EXPECT_EQ(s.Vault().Hosts[0].ID, "db");
  auto rm = s.RemoveHost("web");
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().Text(), "host \"web\": not found");
}

TEST_F(StoreTest, IdentityAndSnippetLookups) {
  Store s = Empty(path("vault.yaml"));
  s.Vault().Identities.push_back({.ID = "ops", .Name = "Operations", .Username = "root"});
  s.Vault().Snippets.push_back({.ID = "a", .Name = "b", .Command = "first"});
  s.Vault().Snippets.push_back({.ID = "b", .Name = "c", .Command = "second"});
  EXPECT_EQ(s.Identity("ops")->Username, "root");
  // Identities are found by ID only: their name does not match.
  auto byName = s.Identity("Operations");
  ASSERT_FALSE(byName);
  EXPECT_EQ(byName.error().Text(), "identity \"Operations\": not found");
  EXPECT_TRUE(errs::Is(byName.error(), ErrNotFound));
  // "b" returns the first snippet, whose name is b, not the second, whose ID is b. "c" matches the
  // second by its name.
  EXPECT_EQ(s.Snippet("b")->Command, "first");
  EXPECT_EQ(s.Snippet("c")->Command, "second");
  auto none = s.Snippet("web\n");
  ASSERT_FALSE(none);
  // The newline in the reference is escaped in the message.
  EXPECT_EQ(none.error().Text(), "snippet \"web\\n\": not found");
}

}  // namespace
}  // namespace store

namespace store {
namespace {

// A save killed between writing its temporary file and renaming it leaves a
// full plain copy of the vault beside it; the next start removes it, and
// nothing else that merely looks alike.
TEST_F(StoreTest, StartRemovesWhatAKilledSaveLeft) {
  // The first save, made in this process, leaves a vault with one host.
  const std::string p = path("vault.yaml");
  {
    auto s = Load(p);
    ASSERT_TRUE(s);
    s->Vault().Hosts.push_back({.ID = "web", .Address = "10.0.0.1"});
    ASSERT_TRUE(s->Save());
  }
  // The child process loads the vault, adds a second host and saves. Its swapped rename exits with
  // 9, so the temporary file is written and flushed but never renamed, and the parent keeps its
  // own file operations.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sysx::PlatformFileOps().rename = [](const char*, const char*) -> int { _exit(9); };
    auto s = Load(p);
    if (!s) _exit(1);
    s->Vault().Hosts.push_back({.ID = "db", .Address = "10.0.0.2"});
    (void)s->Save();
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Status 9 proves the save reached the rename; 1 or 2 would mean it failed earlier or finished.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
  std::vector<std::string> left;
  for (const auto& name : listDir(dir_))
    if (name != "vault.yaml") left.push_back(name);
  ASSERT_EQ(left.size(), 1u);
  // The leftover is named ".vault-" plus a decimal number without leading zeros, then ".yaml", and
  // it holds the unsaved second host.
  ASSERT_TRUE(std::regex_match(left[0], std::regex(R"(\.vault-(0|[1-9][0-9]*)\.yaml)"))) << left[0];
  EXPECT_NE(readAll(path(left[0])).find("10.0.0.2"), std::string::npos);

  // Names of the same look that no save makes, and what is not a regular file.
  const std::vector<std::string> removed = {left[0], ".vault-0.yaml", ".vault-4294967295.yaml"};
  // These differ from the pattern in one way each: a number above 32 bits, a leading zero, no
  // digits, another extension, no leading dot, an extra suffix, a letter, or a sign.
  const std::vector<std::string> kept = {".vault-4294967296.yaml", ".vault-012.yaml", ".vault-.yaml", ".vault-12.yml",
                                         "vault-12.yaml", ".vault-12.yaml.bak", ".vault-1a.yaml", ".vault--1.yaml"};
  for (const auto& name : removed) writeAll(path(name), "version: 1\n");
  for (const auto& name : kept) writeAll(path(name), "keep\n");
  // A folder and a symlink with matching names are kept because they are not regular files.
  fs::create_directory(path(".vault-7.yaml"));
  fs::create_symlink(path("vault-12.yaml"), path(".vault-8.yaml"));

  auto s = Load(p);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Vault().Hosts.size(), 1u);  // the vault itself is as last saved
  std::vector<std::string> want = kept;
  want.insert(want.end(), {".vault-7.yaml", ".vault-8.yaml", "vault.yaml"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listDir(dir_), want);
  // The symlink's target survives as well.
  EXPECT_EQ(readAll(path("vault-12.yaml")), "keep\n");
}

}  // namespace
}  // namespace store

/*
 * Tests for the secrets store and its default path, run against a fresh temporary folder for each
 * test. The fixture opens stores whose passphrase callback plays back a scripted queue and records
 * every create flag it was given, so tests can check when and how often a passphrase is asked for.
 * Fault injection replaces rename or fsync in the shared sysx::PlatformFileOps table, and the
 * fixture restores the saved table afterwards. Most tests compare the file's bytes before and
 * after a failing call, and check that no ".secrets-" temporary file is left beside it.
 */
#include "secret/secret.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "secret/age.h"
#include "secret/test_files.h"
#include "sysx/files.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Returned by the scripted callback once no answers are queued; tests compare against this exact
// error to show that a callback failure reaches the caller unchanged.
const errs::Error errLocked = errs::Error::Sentinel("locked");

using secret::testing::slurp;
using secret::testing::spit;

// The secrets path sits two folders below the temporary one, so the first Save must create "conf"
// and "quillot" itself, and their modes can then be checked.
class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path would make path_ relative and put test files in the working folder, so the
    // test stops here instead.
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path;
    path_ = dir_ / "conf" / "quillot" / "secrets.age";
    // Saved so that tests may overwrite rename or fsync in the shared table.
    savedOps_ = sysx::PlatformFileOps();
  }
  // This also runs when an ASSERT ends a test early, so a replaced hook never reaches the next
  // test.
  void TearDown() override { sysx::PlatformFileOps() = savedOps_; }

  // A store whose callback answers with the queued passphrases (the last
  // one again when the queue runs dry) and records what it was told.
  secret::Store open(std::vector<std::string> answers) {
    // The queue lives in the fixture and is read at call time, so a later open() also changes the
    // answers given to stores opened earlier.
    answers_ = std::move(answers);
    asked_.clear();
    secret::Store s(path_.string(), [this](bool create) -> errs::Result<std::string> {
      asked_.push_back(create);
      // With {"wrong", "right"} the calls get "wrong", then "right", then "right" for every later
      // call; with an empty queue each call fails with errLocked.
      if (answers_.empty()) return errs::Fail(errLocked);
      std::string a = answers_.front();
      if (answers_.size() > 1) answers_.erase(answers_.begin());
      return a;
    });
    // A work factor of 4 keeps scrypt fast in tests, where the store would otherwise use 18.
    s.WorkFactor = 4;
    return s;
  }

  // Writes a secrets file holding the given payload text.
  void writeFile(std::string_view payload, std::string_view pass = "right") {
    fs::create_directories(path_.parent_path());
    // Seals the payload directly, without a Store, so the file already exists before any store
    // reads it.
    auto sealed = secret::age::encrypt(payload, pass, 4);
    ASSERT_TRUE(sealed);
    spit(path_, *sealed);
  }

  // Names of leftover ".secrets-" files beside the secrets file; every test expects none after
  // either a successful or a failed save.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_.parent_path()))
      if (e.path().filename().string().starts_with(".secrets-")) out.push_back(e.path().filename());
    return out;
  }

  // Declared first, so the folder exists before SetUp reads it and is removed only after the other
  // members are gone.
  secret::testing::TempDir tmp_{"secret-test"};
  fs::path dir_, path_;
  std::vector<std::string> answers_;
  std::vector<bool> asked_;
  sysx::FileOps savedOps_{};
};

// A missing file is not an error to load: the callback is asked once with create true, and nothing
// touches the disk until Save.
TEST_F(SecretStoreTest, NoFileAsksToCreateAndWritesOnlyOnSave) {
  auto s = open({"right"});
  EXPECT_FALSE(s.Exists());
  auto got = s.Get("pw_web");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "\"pw_web\": secret not found");
  EXPECT_TRUE(got.error().Is(secret::ErrNotFound));
  EXPECT_EQ(asked_, std::vector<bool>{true});
  // A failed Get on a missing file must not even create the parent folders.
  EXPECT_FALSE(fs::exists(path_.parent_path()));

  ASSERT_TRUE(s.Set("pw_web", "hunter2"));
  ASSERT_TRUE(s.Save());
  EXPECT_TRUE(s.Exists());
  EXPECT_EQ(asked_, std::vector<bool>{true});  // loaded once, never asked again
  // The saved file is readable and writable by the owner only (0600), and both folders that Save
  // created are 0700.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path_.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path_.parent_path().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(leftovers().empty());

  auto again = open({"right"});
  EXPECT_EQ(again.Get("pw_web").value_or("?"), "hunter2");
  // open() cleared asked_, so this shows that the second store was told the file exists.
  EXPECT_EQ(asked_, std::vector<bool>{false});
}

// A failed load does not mark the store loaded, so the next Get asks again and succeeds, and the
// file is never rewritten.
TEST_F(SecretStoreTest, WrongPassphraseIsRefusedAndAskedAgain) {
  writeFile("pw_a: one\n");
  const std::string before = slurp(path_);
  auto s = open({"wrong", "right"});
  auto bad = s.Get("pw_a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "cannot decrypt secrets: wrong passphrase, or the file is damaged");
  EXPECT_EQ(s.Get("pw_a").value_or("?"), "one");
  EXPECT_EQ(asked_, (std::vector<bool>{false, false}));
  EXPECT_EQ(slurp(path_), before);
}

// Each Refs asks again because nothing was loaded, and the callback's error comes back equal to
// errLocked.
TEST_F(SecretStoreTest, CallbackFailureIsPassedThroughUnchanged) {
  auto s = open({});
  for (int i = 0; i < 2; ++i) {
    auto r = s.Refs();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), errLocked);
  }
  EXPECT_EQ(asked_.size(), 2u);
  ASSERT_FALSE(s.Set("a", "b"));
  // Set failed, so the store is neither loaded nor dirty, and Save succeeds without creating the
  // file.
  EXPECT_TRUE(s.Save());  // nothing loaded, nothing dirty: nothing written
  EXPECT_FALSE(s.Exists());
}

// An existing file refuses an empty passphrase when it is read, while a new store takes the Set
// and refuses only at Save, before any file is made.
TEST_F(SecretStoreTest, EmptyPassphraseIsRefused) {
  writeFile("a: b\n");
  auto s = open({""});
  auto r = s.Get("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "passphrase can't be empty");

  fs::remove(path_);
  auto fresh = open({""});
  ASSERT_TRUE(fresh.Set("a", "b"));
  auto saved = fresh.Save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), "passphrase can't be empty");
  EXPECT_FALSE(fs::exists(path_));
}

// Every damaged file fails the load with an error other than ErrNotFound, so callers cannot
// mistake it for a missing secret, and a later Save leaves the bytes as they were.
TEST_F(SecretStoreTest, DamagedFilesAreRefusedAndLeftAlone) {
  struct Case {
    std::string name;
    std::function<std::string()> make;
    std::string messagePrefix;
  };
  auto valid = [&](std::string_view payload) {
    auto sealed = secret::age::encrypt(payload, "right", 4);
    return *sealed;
  };
  // A wrong passphrase, a file that is not age at all and a damaged header all give this same
  // text.
  const std::string decryptMsg = "cannot decrypt secrets: wrong passphrase, or the file is damaged";
  std::vector<Case> cases = {
      {"zero bytes", [] { return std::string(); }, decryptMsg},
      {"not age", [] { return std::string("pw_a: plain text\n"); }, decryptMsg},
      {"header byte flipped",
       [&] {
         auto f = valid("a: b\n");
         f[40] ^= 0x01;
         return f;
       },
       decryptMsg},
      {"payload cut short",
       [&] {
         auto f = valid("a: b\n");
         // Cutting the tail off the sealed file gives the age payload error instead of the decrypt
         // message.
         return f.substr(0, f.size() - 3);
       },
       "age: damaged payload"},
      {"payload is a list", [&] { return valid("- a\n- b\n"); }, "parse secrets: "},
      {"payload is text", [&] { return valid("just words"); }, "parse secrets: "},
      {"value is a map", [&] { return valid("a:\n    b: c\n"); }, "parse secrets: "},
      {"value is a list", [&] { return valid("a: [1, 2]\n"); }, "parse secrets: "},
      {"not YAML", [&] { return valid("a: [b, c\n"); }, "parse secrets: "},
      {"name twice", [&] { return valid("a: b\na: c\n"); }, "parse secrets: "},
  };
  // All cases share one path, and spit overwrites it for each case.
  fs::create_directories(path_.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.make();
    spit(path_, bytes);
    auto s = open({"right"});
    auto r = s.Get("a");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), StartsWith(c.messagePrefix));
    EXPECT_FALSE(r.error().Is(secret::ErrNotFound));
    EXPECT_FALSE(s.Set("a", "new"));
    // The load failed, so nothing is dirty and Save writes nothing.
    EXPECT_TRUE(s.Save());
    EXPECT_EQ(slurp(path_), bytes);
  }
}

// Each of these payloads loads as an empty map, and none of them is a parse failure.
TEST_F(SecretStoreTest, EmptyOrNullPayloadIsAnEmptyMap) {
  for (std::string payload : {"", "null\n", "~", "{}\n"}) {
    SCOPED_TRACE(payload);
    writeFile(payload);
    auto s = open({"right"});
    auto refs = s.Refs();
    ASSERT_TRUE(refs) << refs.error().Text();
    EXPECT_TRUE(refs->empty());
  }
}

// Refs sorts by raw bytes, so "Pw_c" comes first: 'P' is 0x50 and 'p' is 0x70.
TEST_F(SecretStoreTest, RefsAreSortedByBytes) {
  auto s = open({"right"});
  for (const char* n : {"pw_b", "pw_a", "Pw_c"}) ASSERT_TRUE(s.Set(n, "x"));
  EXPECT_THAT(s.Refs().value(), ElementsAre("Pw_c", "pw_a", "pw_b"));
}

TEST_F(SecretStoreTest, TextsRoundTripThroughTheFile) {
  // Many of these texts would read back as null, booleans, numbers or dates if they were written
  // bare, so the writer must quote or escape them. pw_controls is built with an explicit length of
  // 16 so that its NUL byte is kept.
  const std::vector<std::pair<std::string, std::string>> items = {
      {"pw_plain", "hunter2"},
      {"pw_empty", ""},
      {"pw_null", "null"},
      {"pw_tilde", "~"},
      {"pw_bool", "true"},
      {"pw_number", "0123"},
      {"pw_float", "1e3"},
      {"pw_date", "2025-01-02"},
      {"pw_quotes", "it's \"quoted\" \\ back"},
      {"pw_lines", "line one\nline two\n"},
      {"pw_controls", std::string("tab\tbell\x07nul\0end", 16)},
      {"pw_blanks", "  both ends  "},
      {"pw_yaml", "- [a, b]: {c: d} # not a comment & *alias !tag |"},
      {"pw_unicode", "pässwörd ☃ \u2028 \u0085"},
      {"name with: colon", "v"},
      {"", "empty name"},
      {"pw_" + std::string(2000, 'k'), "a name longer than a plain YAML key may be"},
  };
  auto s = open({"right"});
  for (const auto& [k, v] : items) ASSERT_TRUE(s.Set(k, v));
  ASSERT_TRUE(s.Save());
  auto back = open({"right"});
  for (const auto& [k, v] : items) {
    SCOPED_TRACE(k);
    auto got = back.Get(k);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, v);
  }
  // The count shows that no two names collapsed into one on the way through YAML.
  EXPECT_EQ(back.Refs()->size(), items.size());
}

TEST_F(SecretStoreTest, PayloadOfAnotherYamlWriterOpensAndSavesAgain) {
  // Written by PyYAML, which escapes U+0085, U+00A0, U+2028 and U+2029 as
  // \N, \_, \L and \P in double-quoted scalars.
  writeFile(slurp(fs::path(QUILLOT_SOURCE_DIR) / "internal/secret/testdata/pyyaml_payload.yaml"));
  auto s = open({"right"});
  auto got = s.Get("pw_web");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "se\u0085cr\u00a0et\u2028\u2029");
  // Byte order puts "pw_web" first, since 'w' is 0x77 and U+00A0 begins with the byte 0xC2.
  EXPECT_THAT(s.Refs().value(), ElementsAre("pw_web", "pw_\u00a0db"));
  ASSERT_TRUE(s.Set("pw_new", "x"));
  auto saved = s.Save();
  ASSERT_TRUE(saved) << saved.error().Text();
  // Writing the map again and reading it back keeps the escaped characters exactly.
  EXPECT_EQ(open({"right"}).Get("pw_web").value(), *got);
}

// The file orders keys naturally, so "pw_2" comes before "pw_10", unlike the byte order that Refs
// uses.
TEST_F(SecretStoreTest, PayloadKeysInNaturalOrder) {
  auto s = open({"right"});
  for (const char* n : {"pw_10", "pw_2", "b", "a"}) ASSERT_TRUE(s.Set(n, "x"));
  ASSERT_TRUE(s.Save());
  auto plain = secret::age::decrypt(slurp(path_), "right");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "a: x\nb: x\npw_2: x\npw_10: x\n");
}

// Deleting an absent name fails with the same quoted not-found text as Get, and an empty map is
// written as "{}\n".
TEST_F(SecretStoreTest, DeletingTheLastSecretWritesAnEmptyMapping) {
  auto s = open({"right"});
  ASSERT_TRUE(s.Set("pw_a", "x"));
  ASSERT_TRUE(s.Save());
  auto missing = s.Delete("pw_b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "\"pw_b\": secret not found");
  ASSERT_TRUE(s.Delete("pw_a"));
  ASSERT_TRUE(s.Save());
  auto plain = secret::age::decrypt(slurp(path_), "right");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "{}\n");
  auto back = open({"right"});
  EXPECT_TRUE(back.Refs()->empty());
}

// A Save with no change keeps the same inode and modification time, so the file is left untouched.
TEST_F(SecretStoreTest, SaveWritesOnlyAfterAChange) {
  writeFile("a: b\n");
  auto s = open({"right"});
  ASSERT_EQ(s.Get("a").value_or("?"), "b");
  struct stat before, after;
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  ASSERT_TRUE(s.Save());
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // Setting the same text again is a change: the file is written anew.
  ASSERT_TRUE(s.Set("a", "b"));
  ASSERT_TRUE(s.Save());
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  // A new inode shows that the file was replaced by a rename, not rewritten in place.
  EXPECT_NE(before.st_ino, after.st_ino);
}

// A failed rename keeps its errno (EXDEV here), leaves the old file as it was and removes the
// temporary file, while the store stays dirty.
TEST_F(SecretStoreTest, FailedRenameKeepsTheOldFileAndTheChanges) {
  writeFile("a: old\n");
  const std::string before = slurp(path_);
  auto s = open({"right"});
  ASSERT_TRUE(s.Set("a", "new"));
  sysx::PlatformFileOps().rename = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  auto r = s.Save();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("rename"));
  EXPECT_TRUE(r.error().Is(std::errc::cross_device_link));
  EXPECT_EQ(slurp(path_), before);
  EXPECT_TRUE(leftovers().empty());

  // The table is restored early so that the same store can show its change still waiting to be
  // written.
  sysx::PlatformFileOps() = savedOps_;
  ASSERT_TRUE(s.Save());  // still dirty: the change is written now
  EXPECT_EQ(open({"right"}).Get("a").value_or("?"), "new");
}

// The new file reaches stable storage before it replaces the old one, so a
// power cut cannot leave an empty or partial secrets file in its place.
std::set<ino_t>* syncedInodes = nullptr;
// The hooks capture nothing and reach their state through these globals, which are set at the
// start of the test.
bool renamedUnsynced = false;

TEST_F(SecretStoreTest, NewFileIsFlushedBeforeTheRename) {
  std::set<ino_t> synced;
  syncedInodes = &synced;
  renamedUnsynced = false;
  // Records the inode behind each flushed descriptor.
  sysx::PlatformFileOps().fsync = [](int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0) syncedInodes->insert(st.st_ino);
    return ::fsync(fd);
  };
  sysx::PlatformFileOps().rename = [](const char* from, const char* to) {
    struct stat st;
    // The rename counts as unflushed when its source cannot be stat'ed or its inode was never
    // flushed.
    if (::stat(from, &st) != 0 || !syncedInodes->contains(st.st_ino)) renamedUnsynced = true;
    return ::rename(from, to);
  };
  auto s = open({"right"});
  ASSERT_TRUE(s.Set("a", "b"));
  ASSERT_TRUE(s.Save());
  EXPECT_FALSE(renamedUnsynced);
  // Shows that fsync was really called, so the check above cannot pass with no flush at all.
  EXPECT_FALSE(synced.empty());

  // A failed flush fails the save before anything is replaced.
  sysx::PlatformFileOps().fsync = [](int) {
    errno = EIO;
    return -1;
  };
  const std::string before = slurp(path_);
  ASSERT_TRUE(s.Set("a", "c"));
  auto r = s.Save();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(std::errc::io_error));
  EXPECT_EQ(slurp(path_), before);
  EXPECT_TRUE(leftovers().empty());
  syncedInodes = nullptr;
}

// A work factor of 23 is refused, with the number in the message, before anything is written; the
// change stays pending, so a valid factor of 5 then saves it.
TEST_F(SecretStoreTest, WorkFactorAboveTheReadableLimitIsNotWritten) {
  writeFile("a: old\n");
  const std::string before = slurp(path_);
  auto s = open({"right"});
  ASSERT_TRUE(s.Set("a", "new"));
  s.WorkFactor = 23;
  auto r = s.Save();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("23"));
  EXPECT_EQ(slurp(path_), before);
  EXPECT_TRUE(leftovers().empty());
  s.WorkFactor = 5;
  ASSERT_TRUE(s.Save());
  EXPECT_EQ(open({"right"}).Get("a").value_or("?"), "new");
}

// A text that cannot be written fails the save without showing the secret,
// keeps the store dirty and leaves the file alone.
TEST_F(SecretStoreTest, UnwritableTextFailsTheSaveWithoutShowingIt) {
  writeFile("a: old\n");
  const std::string before = slurp(path_);
  auto s = open({"right"});
  // 0xFF cannot appear in UTF-8, so this text cannot be written; the failure names the secret but
  // never shows its text.
  ASSERT_TRUE(s.Set("pw_web", "hunter2\xff"));
  auto r = s.Save();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("secret \"pw_web\": "));
  EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr("hunter2")));
  EXPECT_EQ(slurp(path_), before);
  EXPECT_TRUE(leftovers().empty());

  // A name that cannot be written is named, escaped, in the failure.
  auto t = open({"right"});
  // A name that cannot be written appears in the failure with its byte escaped as \xfe.
  ASSERT_TRUE(t.Set("pw_\xfe", "fine"));
  auto rt = t.Save();
  ASSERT_FALSE(rt);
  EXPECT_THAT(rt.error().Text(), StartsWith("secret \"pw_\\xfe\": "));

  // s is still dirty from the failed save, so replacing the bad text lets this Save write it.
  ASSERT_TRUE(s.Set("pw_web", "hunter2"));
  ASSERT_TRUE(s.Save());  // still dirty: the corrected text is written now
  EXPECT_EQ(open({"right"}).Get("pw_web").value_or("?"), "hunter2");
}

// A non-empty QUILLOT_SECRETS is taken as written, even when relative. Otherwise Linux uses an
// absolute XDG_CONFIG_HOME, falls back to $HOME/.config when it is empty or unset, and fails when
// it is relative, while macOS always uses $HOME/Library/Application Support. Without HOME and
// without both overrides, no path can be found.
TEST(SecretDefaultPath, EnvironmentThenConfigFolder) {
  struct Env {
    const char* secrets;
    const char* xdg;
    const char* home;
    std::string want;
    bool ok;
  };
  const std::vector<Env> cases = {
      {"/x/my secrets.age", "/cfg", "/home/u", "/x/my secrets.age", true},
      {"relative.age", nullptr, "/home/u", "relative.age", true},
#ifdef __APPLE__
      // Beside the vault, in the platform's configuration folder.
      {"", "/cfg", "/home/u", "/home/u/Library/Application Support/quillot/secrets.age", true},
      {nullptr, "rel", "/home/u", "/home/u/Library/Application Support/quillot/secrets.age", true},
#else
      {"", "/cfg", "/home/u", "/cfg/quillot/secrets.age", true},
      {nullptr, nullptr, "/home/u", "/home/u/.config/quillot/secrets.age", true},
      {nullptr, "", "/home/u", "/home/u/.config/quillot/secrets.age", true},
      {nullptr, "rel", "/home/u", "", false},
#endif
      {nullptr, nullptr, nullptr, "", false},
  };
  // A null value unsets the variable, so each case controls all three variables.
  auto set = [](const char* k, const char* v) { v ? ::setenv(k, v, 1) : ::unsetenv(k); };
  for (const auto& c : cases) {
    set("QUILLOT_SECRETS", c.secrets);
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    auto p = secret::DefaultPath();
    // Prints the expected path, so a failing case can be found.
    EXPECT_EQ(p.has_value(), c.ok) << c.want;
    if (p) {
      EXPECT_EQ(*p, c.want);
    }
  }
}

}  // namespace

/*
 * Tests of the at-rest layer, each run in its own temporary folder. Key files are written by hand
 * as JSON and wrapped with libsodium directly through sealRaw, so the passphrase derivation, the
 * labels and the error texts of Open are checked against code other than the code under test.
 * Blobs are laid out as a 24-byte nonce followed by the XChaCha20-Poly1305 ciphertext and its
 * 16-byte tag, with the prefix plus the label as associated data. Failures are checked both by
 * their exact text and by their identity through errs::Is, so a change to either shows up here.
 */
#include "atrest/atrest.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace atrest {
namespace {

namespace fs = std::filesystem;

// The associated data our blobs are bound with. Spelled out here so that a
// change of the prefix or a label in the code breaks the tests.
constexpr std::string_view context = "quillot.atrest.v1/";

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// sodium_base64_ENCODED_LEN counts the terminating NUL, so the string is shortened by one after
// encoding: 16 bytes give a length of 25, then 24 characters.
std::string b64(const Bytes& b) {
  std::string out(sodium_base64_ENCODED_LEN(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// The output is sized for a full decode and trimmed to the count sodium_hex2bin reports, so input
// that stops decoding early shows up only as a shorter result.
Bytes unhex(std::string_view h) {
  Bytes out(h.size() / 2);
  size_t len = 0;
  sodium_hex2bin(out.data(), out.size(), h.data(), h.size(), nullptr, &len, nullptr);
  out.resize(len);
  return out;
}

// Seals with libsodium directly, independent of the code under test.
Bytes sealRaw(const Bytes& key, std::string_view label, const Bytes& plain) {
  // The associated data is the prefix with the label appended and no separator between them, e.g.
  // the prefix followed by "vault".
  Bytes ad = bytes(context);
  ad.insert(ad.end(), label.begin(), label.end());
  // For a 5-byte plaintext such as "hello" this gives 24 + 5 + 16 = 45 bytes.
  Bytes out(24 + plain.size() + 16);
  // The random nonce fills the first 24 bytes and is passed as the public nonce, so the ciphertext
  // and tag are written right after it.
  randombytes_buf(out.data(), 24);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 24, &n, plain.data(), plain.size(), ad.data(), ad.size(),
                                             nullptr, out.data(), key.data());
  return out;
}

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

class AtrestTest : public ::testing::Test {
 protected:
  // sodium_init must succeed before randombytes_buf or any derivation runs; mkdtemp rewrites the
  // X's in place, so tmpl then holds the new folder's name.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    char tmpl[] = "/tmp/atrest-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes the folder with everything a test left in it, including symlinks and stray temporary
  // files.
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // A key file document with the given members spliced in.
  std::string keyfileJSON(std::string_view version, std::string_view kdf, std::string_view wrapped) {
    // sep stays empty until a member has been written, so commas fall only between members; an
    // empty argument leaves its member out, e.g. ("", kdf, "") gives {"kdf":...}.
    std::string s = "{";
    std::string sep;
    if (!version.empty()) s += std::string(version), sep = ",";
    if (!kdf.empty()) s += sep + "\"kdf\":" + std::string(kdf), sep = ",";
    if (!wrapped.empty()) s += sep + "\"wrapped_dek\":" + std::string(wrapped);
    return s + "}";
  }

  std::string dir_;
};

const std::string salt16 = "\"AAECAwQFBgcICQoLDA0ODw==\"";  // bytes 00..0f

// The Argon2id known answer: "correct horse", salt 00..0f, t=2, m=8192 KiB,
// 4 lanes gives this key-encryption key. A key file wrapped under it must
// open with that passphrase, which pins the derivation and the data-key label.
TEST_F(AtrestTest, Argon2idKnownAnswerUnwraps) {
  // The expected Argon2id output for the inputs named in the comment above; unwrapping under any
  // other key fails.
  const Bytes kek = unhex("be39df3b62d924de285a4ab9268a2756fd001400318f4ec30e35cc9f303d2aba");
  ASSERT_EQ(kek.size(), 32u);
  Bytes dek(32);
  randombytes_buf(dek.data(), dek.size());
  // Memory 8192, time 2 and threads 4 must match the known answer exactly; any other value derives
  // a different key and Open reports a wrong passphrase.
  const std::string doc = keyfileJSON("\"version\":1", "{\"memory\":8192,\"time\":2,\"threads\":4,\"salt\":" + salt16 + "}",
                                      "\"" + b64(sealRaw(kek, "data-key", dek)) + "\"");
  writeAll(path("v.key"), doc);
  auto key = Open(path("v.key"), "correct horse");
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ((*key)->path(), path("v.key"));
  // The unwrapped key is the one we wrapped: a blob sealed with it opens.
  const Bytes blob = sealRaw(dek, "vault", bytes("hello"));
  auto plain = (*key)->Open(labelVault, blob);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, bytes("hello"));

  // A trailing space makes a different passphrase: the unwrap fails authentication and the error
  // is the sentinel itself, with no added text.
  auto wrong = Open(path("v.key"), "correct horse ");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(errs::Is(wrong.error(), ErrWrongPassphrase));
  EXPECT_EQ(wrong.error().Text(), "wrong passphrase");
}

// A committed key file, passphrase and one sealed blob per label: the prefix
// and the labels can never drift without this failing.
TEST_F(AtrestTest, CommittedVectorOpens) {
  // The committed files live under the source tree, whose path comes from a compile-time macro.
  const std::string dir = std::string(QUILLOT_SOURCE_DIR) + "/internal/atrest/testdata";
  auto key = Open(dir + "/vector.key", "vector passphrase");
  ASSERT_TRUE(key) << key.error().Text();
  const std::pair<std::string_view, std::string> files[] = {
      {labelVault, "vector-vault.enc"},
      {labelHistory, "vector-history.enc"},
      {labelSessionLog, "vector-session-log.enc"},
  };
  for (const auto& [label, file] : files) {
    auto plain = (*key)->OpenFile(dir + "/" + file, label);
    ASSERT_TRUE(plain) << file << ": " << plain.error().Text();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "sealed under " + std::string(label) + "\n");
    // Each blob must fail under every other label, which shows that the label is part of the
    // associated data.
    for (const auto& [other, _] : files)
      if (other != label) {
        EXPECT_FALSE((*key)->OpenFile(dir + "/" + file, other)) << file << " under " << other;
      }
  }
  // The labels are pinned as literals because they are baked into the associated data of files
  // already on disk.
  EXPECT_EQ(labelDataKey, "data-key");
  EXPECT_EQ(labelVault, "vault");
  EXPECT_EQ(labelHistory, "history");
  EXPECT_EQ(labelSessionLog, "session-log");
}

// Writes the committed vector; run by hand with --gtest_also_run_disabled_tests.
TEST_F(AtrestTest, DISABLED_WriteVector) {
  const std::string dir = std::string(QUILLOT_SOURCE_DIR) + "/internal/atrest/testdata";
  // Memory 8192 KiB is the lowest value validate accepts. Running this overwrites the committed
  // files.
  auto key = CreateKeyfileForTest(dir + "/vector.key", "vector passphrase", Params{8192, 1, 2, {}});
  ASSERT_TRUE(key);
  for (auto [label, file] : {std::pair{labelVault, "vector-vault.enc"}, std::pair{labelHistory, "vector-history.enc"},
                             std::pair{labelSessionLog, "vector-session-log.enc"}}) {
    const std::string text = "sealed under " + std::string(label) + "\n";
    ASSERT_TRUE((*key)->SealToFile(dir + "/" + file, label, bytes(text)));
  }
}

TEST_F(AtrestTest, OpenRefusesBadKeyfiles) {
  const std::string kdf = "{\"memory\":8192,\"time\":1,\"threads\":1,\"salt\":" + salt16 + "}";
  // Sixty-four bytes of 7 is never a valid seal, so with valid parameters the document gets as far
  // as the unwrap and fails as a wrong passphrase.
  const std::string wrapped = "\"" + b64(Bytes(64, 7)) + "\"";
  // A wrapped key that would reach Argon2id with these parameters would take
  // ages; the short-wrapped case must answer before deriving.
  const std::string slow = "{\"memory\":8192,\"time\":4294967295,\"threads\":1,\"salt\":" + salt16 + "}";
  // Each document is written to the same file; want must be a prefix of the error text. An empty
  // document is checked only up to the prefix because the parser's message follows it. Values that
  // do not fit the field types (threads 256 for uint8_t, memory -1 or 4294967296 for uint32_t)
  // fail while the document is read, while 8191 reads and then fails validate. "AAAA" decodes to 3
  // bytes and Bytes(23) to 23, both shorter than a nonce; with the slow parameters those cases,
  // and a missing wrapped_dek, must fail before any derivation.
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {"", "keyfile is not readable: "},
      {"[]", "keyfile is not readable: the document is not an object"},
      {keyfileJSON("\"version\":2", kdf, wrapped), "keyfile version 2 is not supported by this build"},
      {keyfileJSON("", kdf, wrapped), "keyfile version 0 is not supported by this build"},
      {keyfileJSON("\"version\":1", "{\"memory\":8191,\"time\":1,\"threads\":1,\"salt\":" + salt16 + "}", wrapped),
       "keyfile parameters: argon2 memory 8191 KiB is too low"},
      {keyfileJSON("\"version\":1", "{\"memory\":0,\"time\":0,\"threads\":0,\"salt\":" + salt16 + "}", wrapped),
       "keyfile parameters: argon2 memory 0 KiB is too low"},
      {keyfileJSON("\"version\":1", "{\"memory\":8192,\"time\":0,\"threads\":1,\"salt\":" + salt16 + "}", wrapped),
       "keyfile parameters: argon2 time must be at least 1"},
      {keyfileJSON("\"version\":1", "{\"memory\":8192,\"time\":1,\"threads\":0,\"salt\":" + salt16 + "}", wrapped),
       "keyfile parameters: argon2 threads must be at least 1"},
      {keyfileJSON("\"version\":1", "{\"memory\":8192,\"time\":1,\"threads\":1,\"salt\":\"AAECAwQFBgcICQoLDA0O\"}",
                   wrapped),
       "keyfile parameters: salt is 15 bytes, want 16"},
      {keyfileJSON("\"version\":1", "{\"memory\":8192,\"time\":1,\"threads\":256,\"salt\":" + salt16 + "}", wrapped),
       "keyfile is not readable: threads 256 does not fit"},
      {keyfileJSON("\"version\":1", "{\"memory\":-1,\"time\":1,\"threads\":1,\"salt\":" + salt16 + "}", wrapped),
       "keyfile is not readable: memory -1 does not fit"},
      {keyfileJSON("\"version\":1", "{\"memory\":4294967296,\"time\":1,\"threads\":1,\"salt\":" + salt16 + "}",
                   wrapped),
       "keyfile is not readable: memory 4294967296 does not fit"},
      {keyfileJSON("\"version\":1", "{\"memory\":8192,\"time\":1,\"threads\":1,\"salt\":\"!!\"}", wrapped),
       "keyfile is not readable: salt is not valid Base64"},
      {keyfileJSON("\"version\":1", kdf, "\"AAAA\"") , "wrong passphrase"},
      {keyfileJSON("\"version\":1", slow, "\"" + b64(Bytes(23, 1)) + "\""), "wrong passphrase"},
      {keyfileJSON("\"version\":1", slow, ""), "wrong passphrase"},
      {keyfileJSON("\"version\":1", kdf, wrapped), "wrong passphrase"},
      // Far more memory than half of any test machine.
      {keyfileJSON("\"version\":1",
                   "{\"memory\":4294967295,\"time\":1,\"threads\":1,\"salt\":" + salt16 + "}", wrapped),
       "keyfile parameters: argon2 memory 4294967295 KiB is more than this machine can give"},
  };
  for (const auto& c : cases) {
    writeAll(path("k.key"), c.doc);
    auto r = Open(path("k.key"), "pass");
    ASSERT_FALSE(r) << c.doc;
    // rfind(want, 0) returns 0 only when the text begins with want.
    EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << c.doc << "\n gave: " << r.error().Text();
    if (c.want == "wrong passphrase") {
      EXPECT_TRUE(errs::Is(r.error(), ErrWrongPassphrase));
    }
    // Every failure to read the document is known by one identity.
    EXPECT_EQ(errs::Is(r.error(), ErrKeyfileUnreadable), c.want.starts_with("keyfile is not readable")) << c.doc;
  }
  // A missing file is its own identity, separate from an unreadable one.
  auto missing = Open(path("none.key"), "pass");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errs::Is(missing.error(), ErrNoKeyfile));
  EXPECT_EQ(missing.error().Text(), "no keyfile");
}

// The data key is sealed under the known-answer KEK, so the file unwraps
// with "correct horse" but carries a data key of the wrong size.
TEST_F(AtrestTest, OpenRefusesADataKeyThatIsNot32Bytes) {
  // This is the same key-encryption key as the known-answer test, so the unwrap succeeds and only
  // the length check of the data key can refuse the file.
  const Bytes kek = unhex("be39df3b62d924de285a4ab9268a2756fd001400318f4ec30e35cc9f303d2aba");
  // Lengths on both sides of 32, plus 0: an empty plaintext still seals and authenticates, so it
  // also reaches the length check.
  for (size_t len : {0u, 16u, 31u, 33u}) {
    writeAll(path("bad.key"),
             keyfileJSON("\"version\":1", "{\"memory\":8192,\"time\":2,\"threads\":4,\"salt\":" + salt16 + "}",
                         "\"" + b64(sealRaw(kek, "data-key", Bytes(len, 5))) + "\""));
    auto r = Open(path("bad.key"), "correct horse");
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error().Text(), fmt::format("keyfile data key is {} bytes, want 32", len));
  }
}

TEST_F(AtrestTest, CreatedKeyfileOpensWithItsPassphraseOnly) {
  // The folder "sub" does not exist yet; creation must make it. The passphrase is non-ASCII and
  // differs from "password" only in that letter.
  auto made = CreateKeyfileForTest(path("sub/vault.key"), "pässword", Params{8192, 1, 3, {}});
  ASSERT_TRUE(made) << made.error().Text();
  auto key = Open(path("sub/vault.key"), "pässword");
  ASSERT_TRUE(key) << key.error().Text();
  // Sealing with the key returned by creation and opening with the key from Open shows that both
  // hold the same data key.
  auto blob = (*made)->Seal(labelHistory, bytes("x"));
  ASSERT_TRUE(blob);
  EXPECT_EQ(*(*key)->Open(labelHistory, *blob), bytes("x"));
  auto bad = Open(path("sub/vault.key"), "password");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errs::Is(bad.error(), ErrWrongPassphrase));
}

TEST_F(AtrestTest, SealAndOpen) {
  Bytes dek(32);
  randombytes_buf(dek.data(), dek.size());
  auto key = KeyForTest(dek);
  auto a = key->Seal(labelVault, bytes("same"));
  auto b = key->Seal(labelVault, bytes("same"));
  ASSERT_TRUE(a && b);
  // Two seals of the same plaintext must differ, which rules out a fixed nonce.
  EXPECT_NE(*a, *b);
  // 40 is the 24-byte nonce plus the 16-byte tag; "same" adds 4 bytes.
  EXPECT_EQ(a->size(), 4u + 40u);
  auto empty = key->Seal(labelVault, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 40u);
  EXPECT_EQ(key->Open(labelVault, *empty)->size(), 0u);
  EXPECT_EQ(*key->Open(labelVault, *a), bytes("same"));
}

TEST_F(AtrestTest, OpenFailures) {
  Bytes dek(32, 1);
  auto key = KeyForTest(dek);
  auto blob = *key->Seal(labelHistory, bytes("secret"));

  // Only input shorter than the 24-byte nonce counts as truncated; a bare nonce with no tag is
  // reported as corrupt below.
  auto truncated = key->Open(labelHistory, Bytes(23));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().Text(), "encrypted file is truncated");

  const std::string corrupt = "encrypted file does not open: it is corrupt, or belongs to another vault";
  auto nonceOnly = key->Open(labelHistory, Bytes(24));
  ASSERT_FALSE(nonceOnly);
  EXPECT_EQ(nonceOnly.error().Text(), corrupt);
  // A wrong label and a wrong key give the same text, because authentication failure cannot tell
  // them apart.
  auto otherLabel = key->Open(labelVault, blob);
  ASSERT_FALSE(otherLabel);
  EXPECT_EQ(otherLabel.error().Text(), corrupt);
  auto otherKey = KeyForTest(Bytes(32, 2))->Open(labelHistory, blob);
  ASSERT_FALSE(otherKey);
  EXPECT_EQ(otherKey.error().Text(), corrupt);
  // The blob is 24 + 6 + 16 = 46 bytes, so index 30 is the first byte of the tag; flipping one bit
  // there breaks authentication.
  blob[30] ^= 1;
  EXPECT_FALSE(key->Open(labelHistory, blob));

  // A 16-byte key is refused at Seal time, with a message mentioning the key length.
  auto shortKey = KeyForTest(Bytes(16, 1));
  auto sealed = shortKey->Seal(labelVault, bytes("x"));
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().Text().find("key length"), std::string::npos);
}

// The file must be 0600, the parent folders that SealToFile creates must be 0700, and no file must
// remain under the temporary name path + ".tmp".
TEST_F(AtrestTest, SealToFileWritesAtomicallyWithMode0600) {
  auto key = KeyForTest(Bytes(32, 3));
  const std::string file = path("a/b/vault.enc");
  ASSERT_TRUE(key->SealToFile(file, labelVault, bytes("v1")));
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(file + ".tmp"));
  EXPECT_EQ(*key->OpenFile(file, labelVault), bytes("v1"));
  // A second seal replaces the existing file in place.
  ASSERT_TRUE(key->SealToFile(file, labelVault, bytes("v2")));
  EXPECT_EQ(*key->OpenFile(file, labelVault), bytes("v2"));

  // The errno of the failed read survives the wrapping and can be tested with std::errc.
  auto missing = key->OpenFile(path("nothing.enc"), labelVault);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errs::Is(missing.error(), std::errc::no_such_file_or_directory));
}

TEST_F(AtrestTest, SealToFileDoesNotFollowAPlantedLink) {
  auto key = KeyForTest(Bytes(32, 4));
  const std::string file = path("vault.enc");
  const std::string victim = path("victim");
  writeAll(victim, "precious");
  // A symlink sits under the temporary name and points at another file; sealing must neither write
  // through it nor leave the result as a link.
  ASSERT_EQ(symlink(victim.c_str(), (file + ".tmp").c_str()), 0);
  ASSERT_TRUE(key->SealToFile(file, labelVault, bytes("data")));
  EXPECT_EQ(readAll(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(*key->OpenFile(file, labelVault), bytes("data"));
  // A stale regular temporary file is replaced as well.
  writeAll(file + ".tmp", "stale");
  ASSERT_TRUE(key->SealToFile(file, labelVault, bytes("again")));
  EXPECT_FALSE(fs::exists(file + ".tmp"));
}

TEST_F(AtrestTest, FailedWriteLeavesThePreviousFile) {
  auto key = KeyForTest(Bytes(32, 5));
  const std::string file = path("vault.enc");
  ASSERT_TRUE(key->SealToFile(file, labelVault, bytes("old")));
  // A folder under the temporary name cannot be removed by unlink.
  ASSERT_TRUE(fs::create_directory(file + ".tmp"));
  ASSERT_FALSE(key->SealToFile(file, labelVault, bytes("new")));
  EXPECT_EQ(*key->OpenFile(file, labelVault), bytes("old"));
  // A 5-byte key fails at sealing, before any file is created.
  EXPECT_FALSE(KeyForTest(Bytes(5))->SealToFile(path("never.enc"), labelVault, bytes("x")));
  EXPECT_FALSE(fs::exists(path("never.enc")));
}

TEST_F(AtrestTest, Exists) {
  EXPECT_FALSE(Exists(path("k.key")));
  // An empty file counts as existing; only its status is read.
  writeAll(path("k.key"), "");
  EXPECT_TRUE(Exists(path("k.key")));
}

// validate checks memory, time, threads and salt in that order and reports only the first failure;
// a 64-byte salt passes, so 16 is a minimum, not an exact size.
TEST(ParamsValidate, MinimumsInOrder) {
  EXPECT_TRUE((Params{8192, 1, 1, Bytes(16)}.validate()));
  EXPECT_TRUE((Params{8192, 1, 1, Bytes(64)}.validate()));
  EXPECT_EQ((Params{8191, 0, 0, Bytes(0)}.validate().error().Text()), "argon2 memory 8191 KiB is too low");
  EXPECT_EQ((Params{8192, 0, 0, Bytes(0)}.validate().error().Text()), "argon2 time must be at least 1");
  EXPECT_EQ((Params{8192, 1, 0, Bytes(0)}.validate().error().Text()), "argon2 threads must be at least 1");
  EXPECT_EQ((Params{8192, 1, 1, Bytes(15)}.validate().error().Text()), "salt is 15 bytes, want 16");
}

}  // namespace
}  // namespace atrest

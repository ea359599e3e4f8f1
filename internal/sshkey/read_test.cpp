#include "sshkey/read.h"

#include <gtest/gtest.h>

#include "sshkey/openssh.h"
#include "sshkey/testkeys.h"
#include "sysx/base64.h"

namespace {

namespace ts = testsupport;
using sshkey::testing::keygen;
using sshkey::testing::malformedBlock;
using sshkey::testing::pkcs8;
using sshkey::testing::withinAMinute;

std::string blobOfLine(const std::string& line) {
  const size_t a = line.find(' ');
  const size_t b = line.find(' ', a + 1);
  return sysx::FromBase64(line.substr(a + 1, b - a - 1)).value_or("");
}

// Every kind of key file that ssh-keygen writes: read without a passphrase,
// then opened with it.
TEST(ReadPrivate, EveryKeySshKeygenWrites) {
  ts::TempDir dir("sshkey-read");
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"ed25519", {"-t", "ed25519"}},
      {"ecdsa", {"-t", "ecdsa"}},
      {"ecdsa384", {"-t", "ecdsa", "-b", "384"}},
      {"rsa", {"-t", "rsa", "-b", "2048"}},
      {"ecdsa-pem", {"-t", "ecdsa", "-m", "PEM"}},
      {"rsa-pem", {"-t", "rsa", "-b", "2048", "-m", "PEM"}},
      {"ecdsa-pkcs8", {"-t", "ecdsa", "-m", "PKCS8"}},
      {"rsa-pkcs8", {"-t", "rsa", "-b", "2048", "-m", "PKCS8"}},
      {"ed25519-cbc", {"-t", "ed25519", "-Z", "aes256-cbc"}},
  };
  for (const auto& c : cases) {
    for (const std::string pass : {"", "pass phrase"}) {
      SCOPED_TRACE(c.name + (pass.empty() ? " plain" : " protected"));
      auto k = keygen(dir.Path(), c.name + (pass.empty() ? "" : "-p"), pass, c.args);
      const std::string blob = blobOfLine(k.publicLine);
      auto info = sshkey::ReadPrivate(k.text);
      ASSERT_TRUE(info) << info.error().Text();
      EXPECT_EQ(info->encrypted, !pass.empty());
      if (pass.empty()) {
        EXPECT_EQ(info->publicBlob, blob);
        continue;
      }
      EXPECT_EQ(info->publicBlob, "");
      auto opened = sshkey::OpenPrivate(k.text, pass);
      ASSERT_TRUE(opened) << opened.error().Text();
      EXPECT_EQ(*opened, blob);
      auto wrong = sshkey::OpenPrivate(k.text, "not it");
      ASSERT_FALSE(wrong);
      EXPECT_TRUE(errs::Is(wrong.error(), sshkey::ErrWrongPassphrase)) << wrong.error().Text();
    }
  }
}

// The library cannot decrypt keys under the AEAD ciphers (it crashes): such
// a key is read as encrypted, and opening it is refused before the library
// sees the passphrase.
TEST(ReadPrivate, AeadCiphersAreRefusedBeforeTheLibrary) {
  ts::TempDir dir("sshkey-aead");
  for (const std::string cipher : {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com",
                                   "aes128-gcm@openssh.com"}) {
    auto k = keygen(dir.Path(), cipher.substr(0, 6), "pass phrase", {"-t", "ed25519", "-Z", cipher});
    auto info = sshkey::ReadPrivate(k.text);
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_TRUE(info->encrypted);
    auto opened = sshkey::OpenPrivate(k.text, "pass phrase");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Text(), "keys protected with the cipher " + cipher + " are not supported");
  }
}

// A key that asks for more passphrase work than the limit is read as
// encrypted without the library ever seeing it: OpenSSL would derive a
// PKCS#8 key's secret (here for many minutes) even on the try without a
// passphrase.
TEST(ReadPrivate, CostlyKeysAreNotHandedToTheLibrary) {
  const std::string costly = sshkey::testing::pkcs8WithIterations(2147483647);
  auto info = sshkey::testing::withinAMinute<errs::Result<sshkey::PrivateKeyInfo>>(
      [costly] { return sshkey::ReadPrivate(costly); });
  ASSERT_TRUE(info) << "the key's secret was derived";
  ASSERT_TRUE(*info) << (*info).error().Text();
  EXPECT_TRUE((*info)->encrypted);
  EXPECT_EQ((*info)->publicBlob, "");
  auto opened = sshkey::OpenPrivate(costly, "pass phrase");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(errs::Is(opened.error(), sshkey::errTooMuchWork)) << opened.error().Text();
}

// The library is handed exactly the key whose work was checked, the one it
// would find itself: a costly key behind a block that cannot be read, or
// before a NUL (where the library stops reading), is read as encrypted and
// refused, never worked on.
TEST(ReadPrivate, TheKeyCheckedIsTheKeyRead) {
  ts::TempDir dir("sshkey-checked");
  const std::string costly = sshkey::testing::pkcs8WithIterations(2147483647);
  auto plain = keygen(dir.Path(), "plain", "", {"-t", "ed25519"});
  const struct {
    std::string name, text;
  } cases[] = {
      {"a malformed block, then a costly key", malformedBlock("ENCRYPTED PRIVATE KEY") + costly},
      {"a block that is not Base64, then a costly key",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\n!!!!\n-----END ENCRYPTED PRIVATE KEY-----\n" + costly},
      {"a costly key, a NUL and an unprotected OpenSSH key", costly + std::string(1, '\0') + plain.text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info =
        withinAMinute<errs::Result<sshkey::PrivateKeyInfo>>([text = c.text] { return sshkey::ReadPrivate(text); });
    ASSERT_TRUE(info) << "the key's secret was derived";
    ASSERT_TRUE(*info) << (*info).error().Text();
    EXPECT_TRUE((*info)->encrypted);
    EXPECT_EQ((*info)->publicBlob, "");
    auto opened = withinAMinute<errs::Result<std::string>>(
        [text = c.text] { return sshkey::OpenPrivate(text, "pass phrase"); });
    ASSERT_TRUE(opened) << "the key's secret was derived";
    ASSERT_FALSE(*opened);
    EXPECT_TRUE(errs::Is(opened->error(), sshkey::errTooMuchWork)) << opened->error().Text();
  }
}

// Blocks that cannot be read or hold no private key are passed over, as the
// library passes them over; of several keys the first counts, an OpenSSH
// key before any other, and nothing after a NUL.
TEST(ReadPrivate, FindsTheKeyTheLibraryFinds) {
  ts::TempDir dir("sshkey-find");
  auto ec = keygen(dir.Path(), "ec", "", {"-t", "ecdsa", "-m", "PKCS8"});
  auto rsa = keygen(dir.Path(), "rsa", "", {"-t", "rsa", "-b", "2048", "-m", "PEM"});
  auto ed = keygen(dir.Path(), "ed", "", {"-t", "ed25519"});
  const std::string sealed = pkcs8(ec.path, "pass phrase", {"-iter", "1000"});
  const std::string ecBlob = blobOfLine(ec.publicLine), rsaBlob = blobOfLine(rsa.publicLine),
                    edBlob = blobOfLine(ed.publicLine);
  const struct {
    std::string name, text;
    bool encrypted;
    std::string blob;
  } cases[] = {
      {"malformed blocks, then a key",
       malformedBlock("ENCRYPTED PRIVATE KEY") + malformedBlock("PRIVATE KEY") + malformedBlock("EC PRIVATE KEY") +
           ec.text,
       false, ecBlob},
      {"text and other blocks, then a key", "a note\n" + malformedBlock("CERTIFICATE") + rsa.text, false, rsaBlob},
      {"two keys", rsa.text + ec.text, false, rsaBlob},
      {"a key, a NUL and an OpenSSH key", ec.text + std::string(1, '\0') + ed.text, false, ecBlob},
      {"a key, then an OpenSSH key", ec.text + ed.text, false, edBlob},
      {"a malformed block, then a protected key", malformedBlock("ENCRYPTED PRIVATE KEY") + sealed, true, ecBlob},
      {"a protected key, then a key", sealed + rsa.text, true, ecBlob},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = sshkey::ReadPrivate(c.text);
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->encrypted, c.encrypted);
    EXPECT_EQ(info->publicBlob, c.encrypted ? "" : c.blob);
    auto opened = sshkey::OpenPrivate(c.text, "pass phrase");
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(*opened, c.blob);
  }
}

// Whether a key needs a passphrase is read from its armour, never learnt by
// deriving its secret: a PKCS#8 key encrypted under the empty passphrase,
// which the library would open on its try without one, reads as encrypted,
// and its passphrase opens it.
TEST(ReadPrivate, EncryptedIsToldByTheArmour) {
  ts::TempDir dir("sshkey-armour");
  auto ec = keygen(dir.Path(), "ec", "", {"-t", "ecdsa", "-m", "PKCS8"});
  for (const auto& options : std::vector<std::vector<std::string>>{
           {"-iter", "1000"}, {"-scrypt", "-scrypt_N", "1024", "-scrypt_r", "8", "-scrypt_p", "1"}}) {
    SCOPED_TRACE(options[0]);
    const std::string sealed = pkcs8(ec.path, "", options);
    ASSERT_NE(sealed.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
    auto info = sshkey::ReadPrivate(sealed);
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_TRUE(info->encrypted);
    EXPECT_EQ(info->publicBlob, "");
    auto opened = sshkey::OpenPrivate(sealed, "");
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(*opened, blobOfLine(ec.publicLine));
  }
}

TEST(ReadPrivate, WhatIsNoKey) {
  auto none = sshkey::ReadPrivate("hello\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no private key found");
  auto broken = sshkey::ReadPrivate("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "malformed OpenSSH private key");
  auto pem = sshkey::ReadPrivate("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");
  ASSERT_FALSE(pem);
  EXPECT_EQ(pem.error().Text(), "the key is malformed or of a kind this build does not read");
}

TEST(PublicLine, Parsing) {
  ts::TempDir dir("sshkey-pub");
  auto ed = keygen(dir.Path(), "ed", "", {"-t", "ed25519"});
  auto rsa = keygen(dir.Path(), "rsa", "", {"-t", "rsa", "-b", "2048"});
  const std::string edBlob = blobOfLine(ed.publicLine);
  const std::string edLine = sshkey::LineForm(edBlob);
  EXPECT_EQ(edLine + " test", ed.publicLine);
  EXPECT_EQ(sshkey::blobType(edBlob), "ssh-ed25519");

  struct Ok {
    std::string text, comment;
  } good[] = {
      {ed.publicLine, "test"},
      {edLine, ""},
      {"  " + edLine + "   two  words \r\n", "two  words"},
      {"# a comment\n\n" + edLine + " c\nssh-rsa garbage\n", "c"},
  };
  for (const auto& g : good) {
    auto p = sshkey::ParsePublicLine(g.text);
    ASSERT_TRUE(p) << g.text << ": " << p.error().Text();
    EXPECT_EQ(p->blob, edBlob);
    EXPECT_EQ(p->comment, g.comment);
  }

  const std::string rsaB64 = rsa.publicLine.substr(8, rsa.publicLine.find(' ', 8) - 8);
  struct Bad {
    std::string text, error;
  } bad[] = {
      {"", "no key found"},
      {"ssh-ed25519", "no key found"},
      {"ssh-ed25519 !!!!", "the key is not valid Base64"},
      {"ssh-ed25519 " + sysx::ToBase64(std::string("\0\0\0\x0bssh-ed25519\0\0\0\x01x", 20)), "the key data is not a public key this build reads"},
      {"ssh-ed25519 " + rsaB64, "the key is of type ssh-rsa, not ssh-ed25519"},
  };
  for (const auto& b : bad) {
    auto p = sshkey::ParsePublicLine(b.text);
    ASSERT_FALSE(p) << b.text;
    EXPECT_EQ(p.error().Text(), b.error) << b.text;
  }
  EXPECT_TRUE(sshkey::ValidPublicBlob(edBlob));
  EXPECT_FALSE(sshkey::ValidPublicBlob(edBlob.substr(0, edBlob.size() - 1)));
  EXPECT_FALSE(sshkey::ValidPublicBlob(""));
}

}  // namespace

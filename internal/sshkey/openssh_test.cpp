#include "sshkey/openssh.h"

#include <gtest/gtest.h>

#include "sshkey/generate.h"
#include "sshkey/read.h"
#include "sshkey/testkeys.h"
#include "sshkey/wire.h"
#include "sysx/base64.h"

namespace {

namespace ts = testsupport;
using sshkey::testing::keygen;
using sshkey::testing::pkcs8WithIterations;
using sshkey::testing::withRounds;

// The PEM block with the legacy encryption headers put in after its BEGIN
// line.
std::string underProcType(std::string block) {
  return block.insert(block.find('\n') + 1,
                      "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00000000000000000000000000000000\n\n");
}

// What we write reads back through the SSH library, protected or not, and
// its clear header says how it is protected.
TEST(OpenSSH, WrittenKeysReadBack) {
  struct Case {
    sshkey::Algorithm algorithm;
    int bits;
    std::string type;
  } cases[] = {
      {sshkey::Algorithm::ed25519, 0, "ssh-ed25519"},
      {sshkey::Algorithm::ecdsa, 256, "ecdsa-sha2-nistp256"},
      {sshkey::Algorithm::ecdsa, 384, "ecdsa-sha2-nistp384"},
      {sshkey::Algorithm::ecdsa, 521, "ecdsa-sha2-nistp521"},
      {sshkey::Algorithm::rsa, 2048, "ssh-rsa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto key = sshkey::Generate(c.algorithm, c.bits);
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ(sshkey::blobType(key->publicBlob), c.type);
    EXPECT_TRUE(sshkey::ValidPublicBlob(key->publicBlob));

    auto plain = sshkey::EncodeOpenSSH(*key, "me@here", "");
    ASSERT_TRUE(plain) << plain.error().Text();
    auto info = sshkey::ReadPrivate(*plain);
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_FALSE(info->encrypted);
    EXPECT_EQ(info->publicBlob, key->publicBlob);
    auto header = sshkey::readContainer(*plain);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->cipher, "none");
    EXPECT_EQ(header->kdf, "none");
    EXPECT_EQ(header->publicBlob, key->publicBlob);

    auto sealed = sshkey::EncodeOpenSSH(*key, "me@here", "pass phrase");
    ASSERT_TRUE(sealed) << sealed.error().Text();
    header = sshkey::readContainer(*sealed);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->cipher, "aes256-ctr");
    EXPECT_EQ(header->kdf, "bcrypt");
    EXPECT_EQ(header->rounds, sshkey::writeRounds);
    EXPECT_EQ(header->salt.size(), 16u);
    info = sshkey::ReadPrivate(*sealed);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->encrypted);
    auto opened = sshkey::OpenPrivate(*sealed, "pass phrase");
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(*opened, key->publicBlob);
    EXPECT_FALSE(sshkey::OpenPrivate(*sealed, "pass phrasE"));
  }
}

// The armour is OpenSSH's: lines of 70 characters between the BEGIN and END
// lines; ssh-keygen opens a protected key we wrote and prints our comment.
TEST(OpenSSH, ArmourAndSshKeygen) {
  auto key = sshkey::Generate(sshkey::Algorithm::ed25519, 0);
  ASSERT_TRUE(key);
  auto pem = sshkey::EncodeOpenSSH(*key, "a comment", "pass phrase");
  ASSERT_TRUE(pem);
  std::vector<std::string> lines;
  for (size_t at = 0; at < pem->size();) {
    const size_t nl = pem->find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(pem->substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "-----BEGIN OPENSSH PRIVATE KEY-----");
  EXPECT_EQ(lines.back(), "-----END OPENSSH PRIVATE KEY-----");
  for (size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 70u);
  EXPECT_LE(lines[lines.size() - 2].size(), 70u);

  ts::TempDir dir("sshkey-armour");
  ts::WriteFile(dir.Path() / "k", *pem);
  auto r = ts::RunProgram({"ssh-keygen", "-y", "-P", "pass phrase", "-f", (dir.Path() / "k").string()});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, sshkey::LineForm(key->publicBlob) + " a comment\n");
}

TEST(OpenSSH, HeadersOfSshKeygenFiles) {
  ts::TempDir dir("sshkey-header");
  auto plain = keygen(dir.Path(), "plain", "", {"-t", "ed25519"});
  auto rounds = keygen(dir.Path(), "rounds", "pass phrase", {"-t", "ed25519", "-a", "7"});
  auto cbc = keygen(dir.Path(), "cbc", "pass phrase", {"-t", "ed25519", "-Z", "aes256-cbc"});
  auto h = sshkey::readContainer(plain.text);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->cipher, "none");
  h = sshkey::readContainer(rounds.text);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->cipher, "aes256-ctr");
  EXPECT_EQ(h->rounds, 7u);
  h = sshkey::readContainer(cbc.text);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->cipher, "aes256-cbc");
  EXPECT_FALSE(sshkey::readContainer("no key here"));
}

// What may be handed to the SSH library with a passphrase, and the reasons
// for what may not; texts that hold no key are not found at all.
TEST(OpenSSH, Refusals) {
  ts::TempDir dir("sshkey-check");
  auto ctr = keygen(dir.Path(), "ctr", "pass phrase", {"-t", "ed25519"});
  auto chacha = keygen(dir.Path(), "chacha", "pass phrase", {"-t", "ed25519", "-Z", "chacha20-poly1305@openssh.com"});
  auto pem = keygen(dir.Path(), "pem", "pass phrase", {"-t", "ecdsa", "-m", "PEM"});
  auto pkcs8 = keygen(dir.Path(), "pkcs8", "pass phrase", {"-t", "ecdsa", "-m", "PKCS8"});
  struct Case {
    std::string name, text, error;  // error: why it is not found, or its refusal; empty: accepted
  } cases[] = {
      {"aes256-ctr", ctr.text, ""},
      {"the most rounds", withRounds(ctr.text, sshkey::maxBcryptRounds), ""},
      {"too many rounds", withRounds(ctr.text, sshkey::maxBcryptRounds + 1),
       "its passphrase check asks for 1001 bcrypt rounds (at most 1000), more than this build allows"},
      {"chacha20-poly1305", chacha.text,
       "keys protected with the cipher chacha20-poly1305@openssh.com are not supported"},
      {"PEM", pem.text, ""},
      {"PKCS#8 from ssh-keygen", pkcs8.text, ""},
      {"PKCS#8 at the limit", pkcs8WithIterations(sshkey::maxPbkdfIterations), ""},
      {"PKCS#8 past the limit", pkcs8WithIterations(2147483647),
       "its passphrase check asks for 2147483647 iterations (at most 10000000), more than this build allows"},
      {"PKCS#8 under a Proc-Type header, its algorithm ciphertext", underProcType(pkcs8WithIterations(1000)),
       "PKCS#8 keys under a Proc-Type header are not supported"},
      {"broken OpenSSH armour",
       "-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n-----END OPENSSH PRIVATE KEY-----\n",
       "the OpenSSH private key is not valid Base64"},
      {"not a key", "hello", "no private key found"},
  };
  for (const auto& c : cases) {
    auto found = sshkey::FindPrivate(c.text);
    const std::string error = !found ? found.error().Text() : found->refusal ? found->refusal->Text() : "";
    EXPECT_EQ(error, c.error) << c.name;
    if (found) {
      EXPECT_TRUE(found->encrypted) << c.name;
    }
  }
  // The refused key would take seconds to check: openPrivate refuses it at once.
  auto refused = sshkey::OpenPrivate(withRounds(ctr.text, 4'000'000'000u), "pass phrase");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(errs::Is(refused.error(), sshkey::ErrWrongPassphrase));
}

TEST(Generate, RefusesRsaSizesOpenSshCannotUse) {
  auto big = sshkey::Generate(sshkey::Algorithm::rsa, 1'000'000);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "generate key: RSA keys have 1024 to 16384 bits");
  EXPECT_FALSE(sshkey::Generate(sshkey::Algorithm::rsa, 512));
}

}  // namespace

#include "sshkey/openssh.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>

#include "sshkey/bcrypt_pbkdf.h"
#include "sshkey/openssl_error.h"
#include "sshkey/wire.h"
#include "sysx/base64.h"

namespace sshkey {

const errs::Error errTooMuchWork = errs::Error::Sentinel("the passphrase check asks for too much work");

namespace {

constexpr std::string_view magic{"openssh-key-v1\0", 15};
constexpr std::string_view beginLine = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view endLine = "-----END OPENSSH PRIVATE KEY-----";

// The ciphers whose protected keys the SSH library decrypts.
constexpr std::array<std::string_view, 7> readableCiphers = {
    "aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-cbc", "aes192-cbc", "aes256-cbc", "3des-cbc"};

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

errs::Result<> randomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return errs::Fail(opensslError("random bytes"));
  return {};
}

// AES-256-CTR over data in place.
errs::Result<> aes256ctr(std::string& data, std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto* p = reinterpret_cast<unsigned char*>(data.data());
  int n = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), p, &n, p, static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), p + n, &tail) != 1)
    return errs::Fail(opensslError("aes256-ctr"));
  return {};
}

// The container in the armour ssh-keygen writes: the BEGIN line, the Base64
// in lines of 70 characters, the END line, each followed by a line feed.
std::string armour(std::string_view container) {
  std::string b64 = sysx::ToBase64(container);
  std::string pem;
  pem.reserve(b64.size() + b64.size() / 70 + 80);
  pem.append(beginLine).push_back('\n');
  for (size_t i = 0; i < b64.size(); i += 70) pem.append(b64, i, 70).push_back('\n');
  pem.append(endLine).push_back('\n');
  wipe(b64);
  return pem;
}

// The Base64 body of the first OpenSSH private key in text, decoded.
errs::Result<std::string> unarmour(std::string_view text) {
  text = upToNul(text);
  const size_t begin = text.find(beginLine);
  if (begin == std::string_view::npos) return errs::Fail(errs::Error("no OpenSSH private key found"));
  std::string_view body = text.substr(begin + beginLine.size());
  const size_t end = body.find(endLine);
  if (end == std::string_view::npos) return errs::Fail(errs::Error("the OpenSSH private key has no END line"));
  body = body.substr(0, end);
  std::string b64;
  for (char c : body)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
  auto bin = sysx::FromBase64(b64);
  if (!bin) return errs::Fail(errs::Error("the OpenSSH private key is not valid Base64"));
  return std::move(*bin);
}

}  // namespace

KeyPair::~KeyPair() { wipe(privateFields); }

errs::Result<std::string> EncodeOpenSSH(const KeyPair& key, std::string_view comment, std::string_view passphrase) {
  const bool protect = !passphrase.empty();
  const size_t blockSize = protect ? 16 : 8;

  // The private list: a repeated check number (how a reader tells a wrong
  // passphrase), the key, its comment and padding 1, 2, 3, ... to the
  // cipher's block size.
  std::array<uint8_t, 4> check{};
  if (auto r = randomBytes(check); !r) return errs::Fail(r.error());
  WireWriter list;
  list.raw({reinterpret_cast<const char*>(check.data()), check.size()});
  list.raw({reinterpret_cast<const char*>(check.data()), check.size()});
  list.raw(key.privateFields);
  list.string(comment);
  for (char pad = 1; list.bytes().size() % blockSize != 0; ++pad) list.bytes().push_back(pad);

  WireWriter kdfOptions;
  if (protect) {
    std::array<uint8_t, 16> salt{};
    if (auto r = randomBytes(salt); !r) return errs::Fail(r.error());
    kdfOptions.string({reinterpret_cast<const char*>(salt.data()), salt.size()});
    kdfOptions.u32(writeRounds);
    // 32 bytes of AES key, then 16 of counter.
    auto keyIv = bcryptPbkdf(passphrase, salt, writeRounds, 48);
    if (!keyIv) {
      wipe(list.bytes());
      return errs::Fail(keyIv.error());
    }
    const std::span<const uint8_t> material(*keyIv);
    auto sealed = aes256ctr(list.bytes(), material.first(32), material.subspan(32));
    OPENSSL_cleanse(keyIv->data(), keyIv->size());
    if (!sealed) {
      wipe(list.bytes());
      return errs::Fail(sealed.error());
    }
  }

  WireWriter out;
  out.raw(magic);
  out.string(protect ? "aes256-ctr" : "none");
  out.string(protect ? "bcrypt" : "none");
  out.string(kdfOptions.bytes());
  out.u32(1);
  out.string(key.publicBlob);
  out.string(list.bytes());
  wipe(list.bytes());

  std::string pem = armour(out.bytes());
  wipe(out.bytes());
  return pem;
}

std::string_view upToNul(std::string_view text) { return text.substr(0, text.find('\0')); }

bool IsOpenSSH(std::string_view text) { return upToNul(text).find(beginLine) != std::string_view::npos; }

errs::Result<std::string> Rearmour(std::string_view text) {
  auto bin = unarmour(text);
  if (!bin) return errs::Fail(bin.error());
  std::string pem = armour(*bin);
  wipe(*bin);
  return pem;
}

errs::Result<Container> readContainer(std::string_view text) {
  auto bin = unarmour(text);
  if (!bin) return errs::Fail(bin.error());
  WireReader r(*bin);
  Container c;
  const auto bad = [] { return errs::Fail(errs::Error("malformed OpenSSH private key")); };
  if (!r.expect(magic)) return bad();
  auto cipher = r.string();
  auto kdf = r.string();
  auto options = r.string();
  auto count = r.u32();
  if (!cipher || !kdf || !options || !count) return bad();
  c.cipher = *cipher;
  c.kdf = *kdf;
  if (*count != 1) return errs::Fail(errs::Error("an OpenSSH key file must hold exactly one key"));
  // After the private list, the AEAD ciphers put their tag.
  auto blob = r.string();
  if (!blob || !r.string()) return bad();
  c.publicBlob = *blob;
  if (c.kdf == "bcrypt") {
    WireReader o(*options);
    auto salt = o.string();
    auto rounds = o.u32();
    if (!salt || !rounds || !o.done()) return bad();
    c.salt = *salt;
    c.rounds = *rounds;
  }
  return c;
}

std::optional<errs::Error> containerRefusal(const Container& c) {
  if (std::find(readableCiphers.begin(), readableCiphers.end(), c.cipher) == readableCiphers.end())
    return errs::Error(fmt::format("keys protected with the cipher {} are not supported", c.cipher));
  if (c.kdf != "bcrypt")
    return errs::Error(fmt::format("keys protected with the key derivation {} are not supported", c.kdf));
  if (c.rounds > maxBcryptRounds)
    return errTooMuchWork.Wrap(fmt::format(
        "its passphrase check asks for {} bcrypt rounds (at most {}), more than this build allows", c.rounds,
        maxBcryptRounds));
  return std::nullopt;
}

}  // namespace sshkey

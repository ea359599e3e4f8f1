#include "sshkey/read.h"

#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>

#include "sshkey/openssh.h"
#include "sshkey/openssl_error.h"
#include "sshkey/wire.h"
#include "sysx/base64.h"

namespace sshkey {

const errs::Error ErrWrongPassphrase = errs::Error::Sentinel("the passphrase does not open the key");

namespace {

// The library's passphrase callback: never answers.
int refusePassphrase(const char*, char*, size_t, int, int, void*) { return SSH_ERROR; }

// The key of one armoured block as the library reads it, with the
// passphrase (nullptr: none), or nothing.
LibraryKey import(const std::string& block, const char* passphrase) {
  ssh_key raw = nullptr;
  const bool read = ssh_pki_import_privkey_base64(block.c_str(), passphrase, refusePassphrase, nullptr, &raw) == SSH_OK;
  ERR_clear_error();
  return read ? LibraryKey(raw, ssh_key_free) : nullptr;
}

// The public blob of a key the library holds.
std::string publicBlobOf(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) return {};
  auto blob = sysx::FromBase64(b64);
  ssh_string_free_char(b64);
  return blob ? std::move(*blob) : std::string();
}

// Why the library may not be handed an encrypted PKCS#8 key: the passphrase
// work that its algorithm asks for, against the limits. Nothing when it may.
std::optional<errs::Error> pkcs8Refusal(const X509_SIG& p8) {
  const errs::Error malformed("malformed PKCS#8 private key");
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(&p8, &alg, nullptr);
  const auto tooMuch = [](const std::string& work) {
    return errTooMuchWork.Wrap(fmt::format("its passphrase check asks for {}, more than this build allows", work));
  };
  const auto iterations = [&](const ASN1_INTEGER* iter) -> std::optional<errs::Error> {
    int64_t n = 0;
    if (!iter || ASN1_INTEGER_get_int64(&n, iter) != 1 || n < 1) return malformed;
    if (n > maxPbkdfIterations) return tooMuch(fmt::format("{} iterations (at most {})", n, maxPbkdfIterations));
    return std::nullopt;
  };
  const int nid = OBJ_obj2nid(alg->algorithm);
  if (nid != NID_pbes2) {
    // PKCS#5 v1.5 and PKCS#12 schemes: a salt and an iteration count.
    std::unique_ptr<PBEPARAM, decltype(&PBEPARAM_free)> pbe(
        static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter)), PBEPARAM_free);
    if (!pbe) return errs::Error("unsupported PKCS#8 encryption");
    return iterations(pbe->iter);
  }
  std::unique_ptr<PBE2PARAM, decltype(&PBE2PARAM_free)> pbe2(
      static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)), PBE2PARAM_free);
  if (!pbe2 || !pbe2->keyfunc) return malformed;
  switch (OBJ_obj2nid(pbe2->keyfunc->algorithm)) {
    case NID_id_pbkdf2: {
      std::unique_ptr<PBKDF2PARAM, decltype(&PBKDF2PARAM_free)> kdf(
          static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)),
          PBKDF2PARAM_free);
      if (!kdf) return malformed;
      return iterations(kdf->iter);
    }
    case NID_id_scrypt: {
      std::unique_ptr<SCRYPT_PARAMS, decltype(&SCRYPT_PARAMS_free)> kdf(
          static_cast<SCRYPT_PARAMS*>(
              ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter)),
          SCRYPT_PARAMS_free);
      uint64_t n = 0, r = 0, p = 0;
      if (!kdf || ASN1_INTEGER_get_uint64(&n, kdf->costParameter) != 1 ||
          ASN1_INTEGER_get_uint64(&r, kdf->blockSize) != 1 ||
          ASN1_INTEGER_get_uint64(&p, kdf->parallelizationParameter) != 1)
        return malformed;
      // Compared one factor at a time, so the product cannot overflow.
      if (n > maxScryptCost || r > maxScryptCost / std::max<uint64_t>(n, 1) ||
          p > maxScryptCost / std::max<uint64_t>(n * r, 1))
        return tooMuch(fmt::format("scrypt with N={} r={} p={} (N*r*p at most {})", n, r, p, maxScryptCost));
      return std::nullopt;
    }
    default:
      return errs::Error("unsupported PKCS#8 key derivation");
  }
}

// The first OpenSSH private key in text. The library is handed the
// container whose header was checked, in the armour it was checked in.
errs::Result<FoundKey> findOpenSSH(std::string_view text) {
  FoundKey found;
  auto block = Rearmour(text);
  if (!block) return errs::Fail(block.error());
  found.block = std::move(*block);
  auto header = readContainer(found.block);
  if (!header) return errs::Fail(header.error());
  // Under the cipher "none" the library derives nothing, whatever the
  // header's key derivation says.
  found.encrypted = header->cipher != "none";
  if (found.encrypted) {
    found.refusal = containerRefusal(*header);
    return found;
  }
  found.key = import(found.block, nullptr);
  if (!found.key) return errs::Fail(errs::Error("the key is malformed or of a kind this build does not read"));
  return found;
}

// The labels of the PEM blocks that hold a private key; every other block
// is passed over. OpenSSL derives a key from a passphrase under the first
// label alone (the legacy encryption of a Proc-Type header costs one hash).
constexpr std::string_view pkcs8Label = "ENCRYPTED PRIVATE KEY";
constexpr std::array<std::string_view, 5> privateLabels = {pkcs8Label, "PRIVATE KEY", "RSA PRIVATE KEY",
                                                           "EC PRIVATE KEY", "DSA PRIVATE KEY"};

// A PEM block's parts as OpenSSL's reader gives them, in secure memory.
struct PemParts {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;

  PemParts() = default;
  PemParts(const PemParts&) = delete;
  PemParts& operator=(const PemParts&) = delete;
  ~PemParts() {
    OPENSSL_secure_free(name);
    OPENSSL_secure_free(header);
    OPENSSL_secure_clear_free(data, static_cast<size_t>(len));
  }
};

// The block armoured anew from its parts, as OpenSSL writes PEM.
errs::Result<std::string> pemArmour(const PemParts& p) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_secmem()), BIO_free);
  if (!out || PEM_write_bio(out.get(), p.name, p.header, p.data, p.len) <= 0)
    return errs::Fail(opensslError("armour key"));
  char* bytes = nullptr;
  const long n = BIO_get_mem_data(out.get(), &bytes);
  return std::string(bytes, static_cast<size_t>(n));
}

// The first PEM block in text that holds a private key, read block by
// block with OpenSSL's own PEM reader, as the library's reader does:
// blocks it cannot read, of other labels, or that do not hold a key are
// passed over. Nothing is found when none is left.
errs::Result<std::optional<FoundKey>> findPem(std::string_view text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!in) return errs::Fail(opensslError("read key"));
  while (!BIO_eof(in.get())) {
    const long before = BIO_tell(in.get());
    PemParts p;
    const bool read = PEM_read_bio_ex(in.get(), &p.name, &p.header, &p.data, &p.len,
                                      PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) == 1;
    ERR_clear_error();
    if (!read) {
      if (BIO_tell(in.get()) <= before) break;
      continue;
    }
    const std::string_view label(p.name);
    if (std::find(privateLabels.begin(), privateLabels.end(), label) == privateLabels.end()) continue;
    EVP_CIPHER_INFO legacy;
    const bool readable = PEM_get_EVP_CIPHER_INFO(p.header, &legacy) == 1;
    ERR_clear_error();
    if (!readable) continue;
    FoundKey found;
    if (label == pkcs8Label) {
      found.encrypted = true;
      if (legacy.cipher) {
        // Its algorithm is ciphertext too, so its work cannot be checked.
        found.refusal = errs::Error("PKCS#8 keys under a Proc-Type header are not supported");
      } else {
        const unsigned char* der = p.data;
        std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> p8(d2i_X509_SIG(nullptr, &der, p.len), X509_SIG_free);
        ERR_clear_error();
        if (!p8) continue;
        found.refusal = pkcs8Refusal(*p8);
      }
    } else {
      found.encrypted = legacy.cipher != nullptr;
    }
    auto block = pemArmour(p);
    if (!block) return errs::Fail(block.error());
    found.block = std::move(*block);
    if (!found.encrypted) found.key = import(found.block, nullptr);
    if (found.encrypted || found.key) return std::optional(std::move(found));
  }
  return std::optional<FoundKey>();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view nextField(std::string_view& s) {
  s = trim(s);
  size_t end = 0;
  while (end < s.size() && !isSpace(s[end])) ++end;
  const std::string_view field = s.substr(0, end);
  s.remove_prefix(end);
  return field;
}

}  // namespace

FoundKey::~FoundKey() {
  if (!block.empty()) OPENSSL_cleanse(block.data(), block.size());
}

errs::Result<FoundKey> FindPrivate(std::string_view text) {
  text = upToNul(text);
  if (IsOpenSSH(text)) return findOpenSSH(text);
  auto found = findPem(text);
  if (!found) return errs::Fail(found.error());
  if (*found) return std::move(**found);
  if (text.find("PRIVATE KEY-----") == std::string_view::npos) return errs::Fail(errs::Error("no private key found"));
  return errs::Fail(errs::Error("the key is malformed or of a kind this build does not read"));
}

errs::Result<LibraryKey> Unlock(const FoundKey& found, const std::string& passphrase) {
  if (!found.encrypted) return found.key;
  if (found.refusal) return errs::Fail(*found.refusal);
  LibraryKey key = import(found.block, passphrase.c_str());
  if (!key) return errs::Fail(ErrWrongPassphrase);
  return key;
}

errs::Result<PrivateKeyInfo> ReadPrivate(const std::string& text) {
  auto found = FindPrivate(text);
  if (!found) return errs::Fail(found.error());
  if (found->encrypted) return PrivateKeyInfo{true, {}, found->refusal};
  std::string blob = publicBlobOf(found->key.get());
  if (blob.empty()) return errs::Fail(errs::Error("the key's public half cannot be read"));
  return PrivateKeyInfo{false, std::move(blob), std::nullopt};
}

errs::Result<std::string> OpenPrivate(const std::string& text, const std::string& passphrase) {
  auto found = FindPrivate(text);
  if (!found) return errs::Fail(found.error());
  auto key = Unlock(*found, passphrase);
  if (!key) return errs::Fail(key.error());
  std::string blob = publicBlobOf(key->get());
  if (blob.empty()) return errs::Fail(errs::Error("the key's public half cannot be read"));
  return blob;
}

std::string blobType(std::string_view blob) {
  WireReader r(blob);
  auto type = r.string();
  return type ? std::string(*type) : std::string();
}

bool ValidPublicBlob(std::string_view blob) {
  const std::string type = blobType(blob);
  if (type.empty()) return false;
  const ssh_keytypes_e kind = ssh_key_type_from_name(type.c_str());
  if (kind == SSH_KEYTYPE_UNKNOWN) return false;
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(sysx::ToBase64(blob).c_str(), kind, &raw) != SSH_OK) return false;
  ssh_key_free(raw);
  return true;
}

std::string LineForm(std::string_view blob) { return blobType(blob) + " " + sysx::ToBase64(blob); }

errs::Result<PublicLine> ParsePublicLine(std::string_view text) {
  std::string_view line;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.front() != '#') break;
    line = {};
  }
  const std::string_view type = nextField(line);
  const std::string_view b64 = nextField(line);
  if (type.empty() || b64.empty()) return errs::Fail(errs::Error("no key found"));
  auto blob = sysx::FromBase64(b64);
  if (!blob) return errs::Fail(errs::Error("the key is not valid Base64"));
  if (!ValidPublicBlob(*blob)) return errs::Fail(errs::Error("the key data is not a public key this build reads"));
  if (blobType(*blob) != type)
    return errs::Fail(errs::Error(fmt::format("the key is of type {}, not {}", blobType(*blob), type)));
  return PublicLine{std::move(*blob), std::string(trim(line))};
}

}  // namespace sshkey

#include "sshkey/generate.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "sshkey/openssl_error.h"
#include "sshkey/wire.h"

namespace sshkey {

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

errs::Error failure(std::string_view what) { return opensslError(fmt::format("generate key: {}", what)); }

// A number parameter of the key as a big-endian magnitude (wiped on
// destruction: most of them are secret).
struct Number {
  std::vector<uint8_t> bytes;
  ~Number() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

errs::Result<> number(const EVP_PKEY* key, const char* name, Number& out) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return errs::Fail(failure(name));
  out.bytes.resize(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.bytes.data());
  BN_clear_free(bn);
  return {};
}

errs::Result<KeyPair> ed25519() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!key) return errs::Fail(failure("Ed25519"));
  uint8_t pub[32], priv[64];
  size_t pubLen = sizeof pub, privLen = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &pubLen) != 1 ||
      EVP_PKEY_get_raw_private_key(key.get(), priv, &privLen) != 1 || pubLen != 32 || privLen != 32)
    return errs::Fail(failure("Ed25519 key bytes"));
  // OpenSSH keeps the seed followed by the public key.
  std::memcpy(priv + 32, pub, 32);
  const std::string_view pubView(reinterpret_cast<const char*>(pub), 32);
  KeyPair kp;
  WireWriter blob, fields;
  blob.string("ssh-ed25519");
  blob.string(pubView);
  fields.string("ssh-ed25519");
  fields.string(pubView);
  fields.string({reinterpret_cast<const char*>(priv), sizeof priv});
  OPENSSL_cleanse(priv, sizeof priv);
  kp.publicBlob = std::move(blob.bytes());
  kp.privateFields = std::move(fields.bytes());
  return kp;
}

errs::Result<KeyPair> ecdsa(int bits) {
  const char* curve = bits == 384 ? "P-384" : bits == 521 ? "P-521" : "P-256";
  const std::string ident = bits == 384 ? "nistp384" : bits == 521 ? "nistp521" : "nistp256";
  const std::string type = "ecdsa-sha2-" + ident;
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve), EVP_PKEY_free);
  if (!key) return errs::Fail(failure(curve));
  // The public point, uncompressed (04 || X || Y), as SSH writes it.
  if (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1)
    return errs::Fail(failure("ECDSA point format"));
  std::vector<uint8_t> point(1 + 2 * 66);
  size_t pointLen = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &pointLen) !=
          1 ||
      pointLen == 0 || point[0] != 0x04)
    return errs::Fail(failure("ECDSA public point"));
  const std::string_view q(reinterpret_cast<const char*>(point.data()), pointLen);
  Number d;
  if (auto r = number(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, d); !r) return errs::Fail(r.error());
  KeyPair kp;
  WireWriter blob, fields;
  blob.string(type);
  blob.string(ident);
  blob.string(q);
  fields.string(type);
  fields.string(ident);
  fields.string(q);
  fields.mpint(d.bytes);
  kp.publicBlob = std::move(blob.bytes());
  kp.privateFields = std::move(fields.bytes());
  return kp;
}

errs::Result<KeyPair> rsa(int bits) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)), EVP_PKEY_free);
  if (!key) return errs::Fail(failure("RSA"));
  Number n, e, d, p, q, iqmp;
  for (auto [name, out] : {std::pair{OSSL_PKEY_PARAM_RSA_N, &n}, {OSSL_PKEY_PARAM_RSA_E, &e},
                           {OSSL_PKEY_PARAM_RSA_D, &d}, {OSSL_PKEY_PARAM_RSA_FACTOR1, &p},
                           {OSSL_PKEY_PARAM_RSA_FACTOR2, &q}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &iqmp}})
    if (auto r = number(key.get(), name, *out); !r) return errs::Fail(r.error());
  KeyPair kp;
  WireWriter blob, fields;
  blob.string("ssh-rsa");
  blob.mpint(e.bytes);
  blob.mpint(n.bytes);
  // Room for every number at once, so no copy of them is left behind by a
  // growing buffer.
  fields.bytes().reserve(32 + 4 * (n.bytes.size() + 8));
  fields.string("ssh-rsa");
  for (const Number* v : {&n, &e, &d, &iqmp, &p, &q}) fields.mpint(v->bytes);
  kp.publicBlob = std::move(blob.bytes());
  kp.privateFields = std::move(fields.bytes());
  return kp;
}

}  // namespace

errs::Result<KeyPair> Generate(Algorithm algorithm, int bits) {
  switch (algorithm) {
    case Algorithm::ed25519:
      return ed25519();
    case Algorithm::ecdsa:
      return ecdsa(bits);
    case Algorithm::rsa:
      if (bits < 1024 || bits > maxRsaBits)
        return errs::Fail(errs::Error(fmt::format("generate key: RSA keys have 1024 to {} bits", maxRsaBits)));
      return rsa(bits);
  }
  return errs::Fail(errs::Error("generate key: unknown algorithm"));
}

}  // namespace sshkey

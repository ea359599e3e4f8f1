#include "sshkey/bcrypt_pbkdf.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace sshkey {

namespace {

#include "sshkey/blowfish_init.inc"

// Blowfish with the key schedule that bcrypt uses ("eksblowfish"): the state
// is expanded with a key and a salt instead of being keyed once.
struct Blowfish {
  uint32_t P[18];
  uint32_t S[4][256];

  Blowfish() {
    std::memcpy(P, initP, sizeof P);
    std::memcpy(S, initS, sizeof S);
  }
  ~Blowfish() { OPENSSL_cleanse(this, sizeof *this); }

  uint32_t f(uint32_t x) const {
    return ((S[0][x >> 24] + S[1][(x >> 16) & 0xff]) ^ S[2][(x >> 8) & 0xff]) + S[3][x & 0xff];
  }

  void encipher(uint32_t& l, uint32_t& r) const {
    uint32_t xl = l ^ P[0], xr = r;
    for (int i = 1; i <= 16; i += 2) {
      xr ^= f(xl) ^ P[i];
      xl ^= f(xr) ^ P[i + 1];
    }
    l = xr ^ P[17];
    r = xl;
  }

  // The next big-endian word of data, taken cyclically from *pos on.
  static uint32_t streamWord(std::span<const uint8_t> data, size_t& pos) {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos >= data.size()) pos = 0;
      w = (w << 8) | data[pos++];
    }
    return w;
  }

  // Mixes the key into the P-array, then re-encrypts the whole state, folding
  // in the data (when there is any) as it goes.
  void expand(std::span<const uint8_t> data, std::span<const uint8_t> key) {
    size_t k = 0;
    for (auto& p : P) p ^= streamWord(key, k);
    size_t d = 0;
    uint32_t l = 0, r = 0;
    const auto next = [&](uint32_t& a, uint32_t& b) {
      if (!data.empty()) {
        l ^= streamWord(data, d);
        r ^= streamWord(data, d);
      }
      encipher(l, r);
      a = l;
      b = r;
    };
    for (int i = 0; i < 18; i += 2) next(P[i], P[i + 1]);
    for (auto& box : S)
      for (int i = 0; i < 256; i += 2) next(box[i], box[i + 1]);
  }
};

using Digest = std::array<uint8_t, 64>;

Digest sha512(std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  Digest out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out.data(), nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();  // SHA-512 is always there; nothing sound is left to do
  return out;
}

constexpr size_t hashSize = 32;
using Block = std::array<uint8_t, hashSize>;

// One bcrypt hash of the hashed passphrase and salt: 64 rounds of the
// expensive key schedule, then 64 encryptions of a fixed text.
Block bcryptHash(const Digest& pass, const Digest& salt) {
  Blowfish bf;
  bf.expand(salt, pass);
  for (int i = 0; i < 64; ++i) {
    bf.expand({}, salt);
    bf.expand({}, pass);
  }
  static constexpr char fixedText[] = "OxychromaticBlowfishSwatDynamite";
  const std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(fixedText), hashSize);
  uint32_t words[8];
  size_t pos = 0;
  for (auto& w : words) w = Blowfish::streamWord(text, pos);
  for (int i = 0; i < 64; ++i)
    for (int j = 0; j < 8; j += 2) bf.encipher(words[j], words[j + 1]);
  // The words come out little-endian: a quirk of the original that every
  // implementation keeps.
  Block out;
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  OPENSSL_cleanse(words, sizeof words);
  return out;
}

}  // namespace

errs::Result<std::vector<uint8_t>> bcryptPbkdf(std::string_view passphrase, std::span<const uint8_t> salt,
                                               uint32_t rounds, size_t length) {
  if (rounds < 1) return errs::Fail(errs::Error("bcrypt_pbkdf: rounds must be at least 1"));
  if (passphrase.empty() || salt.empty()) return errs::Fail(errs::Error("bcrypt_pbkdf: empty passphrase or salt"));
  if (length == 0 || length > hashSize * hashSize)
    return errs::Fail(errs::Error("bcrypt_pbkdf: the key length must be 1 to 1024 bytes"));

  // Each block of output is spread over the key, one byte every `stride`
  // bytes, rather than laid down in one piece.
  const size_t stride = (length + hashSize - 1) / hashSize;
  const size_t perBlock = (length + stride - 1) / stride;
  Digest pass = sha512({reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size()});
  std::vector<uint8_t> key(length);
  for (uint32_t count = 1; (count - 1) < stride; ++count) {
    const uint8_t counter[4] = {static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
                                static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    Digest salted = sha512(salt, counter);
    Block tmp = bcryptHash(pass, salted);
    Block out = tmp;
    for (uint32_t round = 1; round < rounds; ++round) {
      salted = sha512(tmp);
      tmp = bcryptHash(pass, salted);
      for (size_t j = 0; j < hashSize; ++j) out[j] ^= tmp[j];
    }
    for (size_t i = 0; i < perBlock; ++i) {
      const size_t dest = i * stride + (count - 1);
      if (dest >= length) break;
      key[dest] = out[i];
    }
    OPENSSL_cleanse(salted.data(), salted.size());
    OPENSSL_cleanse(tmp.data(), tmp.size());
    OPENSSL_cleanse(out.data(), out.size());
  }
  OPENSSL_cleanse(pass.data(), pass.size());
  return key;
}

}  // namespace sshkey

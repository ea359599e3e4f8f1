/*
 * Reads and writes age v1 files whose one recipient is a scrypt passphrase stanza, built on
 * libsodium. encrypt draws a random 16-byte file key and seals it in the stanza body under a key
 * that scrypt derives from the passphrase and a random salt. It then MACs the header text through
 * "---" with an HKDF key from the file key, and streams the plaintext in 64 KiB chunks under a
 * second HKDF key salted with a random nonce. decrypt runs the same path backwards: parseHeader,
 * the stanza checks, scryptKey, unwrapping the file key, verifyMac, then decryptPayload.
 */
#include "secret/age.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "sysx/base64.h"

namespace secret::age {

const errs::Error errHeader = errs::Error::Sentinel("age: malformed header");
const errs::Error errNoMatch = errs::Error::Sentinel("age: the passphrase opens no recipient");
const errs::Error errMac = errs::Error::Sentinel("age: header MAC mismatch");
const errs::Error errPayload = errs::Error::Sentinel("age: damaged payload");

namespace {

constexpr std::string_view versionLine = "age-encryption.org/v1";
constexpr std::string_view scryptLabel = "age-encryption.org/v1/scrypt";
// Plaintext bytes per chunk; each sealed chunk adds tagSize (16) bytes, so a full chunk takes
// 65552 bytes in the file.
constexpr std::size_t chunkSize = 64 * 1024;
constexpr std::size_t tagSize = crypto_aead_chacha20poly1305_IETF_ABYTES;
constexpr std::size_t nonceSize = 16;
// Stanza body lines hold at most this many Base64 characters, and a shorter line, even an empty
// one, ends the body.
constexpr std::size_t columns = 64;

using Bytes = std::span<const std::uint8_t>;

// The static local runs sodium_init once, even with several threads; it returns 1 when libsodium
// was already set up, so only a negative value is a failure.
void ensureSodium() {
  static const int ready = sodium_init();
  if (ready < 0) throw std::bad_alloc();
}

Bytes bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Wipes a fixed-size key when it goes out of scope.
template <std::size_t N>
struct Key {
  std::array<std::uint8_t, N> b{};
  ~Key() { sodium_memzero(b.data(), b.size()); }
  std::uint8_t* data() { return b.data(); }
  const std::uint8_t* data() const { return b.data(); }
};

errs::Error headerError(std::string_view detail) { return errs::Errorf("{}: {}", errHeader, detail); }
errs::Error payloadError(std::string_view detail) { return errs::Errorf("{}: {}", errPayload, detail); }

std::string b64encode(Bytes in) { return sysx::ToBase64(in, sysx::Base64::unpadded); }

// Strict, unpadded standard Base64.
bool b64decode(std::string_view in, std::string& out) {
  auto bin = sysx::FromBase64(in, sysx::Base64::unpadded);
  if (!bin) return false;
  out = std::move(*bin);
  return true;
}

// HMAC-SHA256 of the concatenated parts under key, so callers need not join buffers; the state
// holds key material and is zeroed after use.
void hmac(Bytes key, std::initializer_list<Bytes> parts, std::uint8_t out[32]) {
  static const std::uint8_t none = 0;  // libsodium wants a pointer even for no bytes
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.empty() ? &none : key.data(), key.size());
  for (Bytes p : parts) crypto_auth_hmacsha256_update(&st, p.empty() ? &none : p.data(), p.size());
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

// HKDF-SHA256 (RFC 5869) for one 32-byte output block.
void hkdf(Bytes ikm, Bytes salt, std::string_view info, std::uint8_t out[32]) {
  Key<32> prk;
  // Extract step, PRK = HMAC(salt, ikm); an empty salt becomes a zero-length HMAC key, which HMAC
  // pads to the same block as the 32 zero bytes RFC 5869 prescribes.
  hmac(salt, {ikm}, prk.data());
  const std::uint8_t one = 1;
  hmac(prk.b, {bytes(info), Bytes(&one, 1)}, out);
}

// Bytes 0 to 2 stay zero, bytes 3 to 10 hold the counter big-endian, and byte 11 is 1 only on the
// final chunk; for counter 256, not last, n[9] is 1 and every other byte is 0.
std::array<std::uint8_t, 12> chunkNonce(std::uint64_t counter, bool last) {
  std::array<std::uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  n[11] = last ? 1 : 0;
  return n;
}

bool isArgChar(char c) { return c >= 33 && c <= 126; }

// Splits at every single space and keeps empty fields, so "a  b" gives {"a", "", "b"} and a
// trailing space gives a trailing empty field; callers reject the empties.
std::vector<std::string_view> splitSpaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t sp = line.find(' ', start);
    out.push_back(line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return out;
}

// Scrypt key for a stanza: N = 2^workFactor, r = 8, p = 1.
errs::Result<void> scryptKey(std::string_view passphrase, Bytes salt, int workFactor, Key<32>& key) {
  std::string label(scryptLabel);
  label.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  // N is 1 << workFactor, so callers bound workFactor first; when libsodium leaves errno at 0,
  // ENOMEM is reported so the error still carries a cause.
  if (crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const std::uint8_t*>(passphrase.data()),
                                            passphrase.size(), reinterpret_cast<const std::uint8_t*>(label.data()),
                                            label.size(), std::uint64_t{1} << workFactor, 8, 1, key.data(),
                                            key.b.size()) != 0)
    return errs::Fail(errs::Error::FromErrno(errno ? errno : ENOMEM, "scrypt"));
  return {};
}

// A work factor is written in decimal without leading zeros or signs.
int parseWorkFactor(std::string_view s) {
  // At most two digits, no leading zero, no sign: "18" gives 18, while "018", "0", "+5" and "100"
  // give -1, so any result other than -1 is from 1 to 99.
  if (s.empty() || s.size() > 2 || s[0] == '0') return -1;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

errs::Result<Header> parseHeader(std::string_view file) {
  Header h;
  std::size_t pos = 0;
  // A final line without '\n' counts as missing, so every header line must end with a newline.
  auto nextLine = [&](std::string_view& line) {
    std::size_t nl = file.find('\n', pos);
    if (nl == std::string_view::npos) return false;
    line = file.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  std::string_view line;
  if (!nextLine(line)) return errs::Fail(headerError("no version line"));
  if (line != versionLine) return errs::Fail(headerError("unsupported version"));
  for (;;) {
    std::size_t lineStart = pos;
    if (!nextLine(line)) return errs::Fail(headerError("no closing line"));
    if (line.starts_with("---")) {
      auto parts = splitSpaces(line);
      std::string mac;
      if (parts.size() != 2 || parts[0] != "---" || !b64decode(parts[1], mac) || mac.size() != h.mac.size())
        return errs::Fail(headerError("malformed closing line"));
      std::memcpy(h.mac.data(), mac.data(), h.mac.size());
      // The MAC covers the version line through "---" but not the space or the MAC after it;
      // encrypt hashes exactly this span.
      h.maced.assign(file.substr(0, lineStart + 3));
      h.payloadOffset = pos;
      return h;
    }
    auto parts = splitSpaces(line);
    if (parts.size() < 2 || parts[0] != "->") return errs::Fail(headerError("malformed stanza line"));
    Stanza st;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (parts[i].empty() || !std::all_of(parts[i].begin(), parts[i].end(), isArgChar))
        return errs::Fail(headerError("malformed stanza argument"));
      st.args.emplace_back(parts[i]);
    }
    // A 64-character line continues the body and a shorter one ends it, so a body whose encoding
    // is a multiple of 64 needs a trailing empty line; longer lines are rejected.
    for (;;) {
      if (!nextLine(line)) return errs::Fail(headerError("stanza body not terminated"));
      std::string chunk;
      if (line.size() > columns || !b64decode(line, chunk)) return errs::Fail(headerError("malformed stanza body"));
      st.body += chunk;
      if (line.size() < columns) break;
    }
    h.stanzas.push_back(std::move(st));
  }
}

// The MAC key is HKDF(fileKey, empty salt, "header"); sodium_memcmp compares in constant time.
bool verifyMac(const Header& h, std::span<const std::uint8_t> fileKey) {
  ensureSodium();
  Key<32> key;
  hkdf(fileKey, {}, "header", key.data());
  std::uint8_t mac[32];
  hmac(key.b, {bytes(h.maced)}, mac);
  return sodium_memcmp(mac, h.mac.data(), sizeof mac) == 0;
}

errs::Result<std::string> decryptPayload(std::span<const std::uint8_t> fileKey, std::string_view payload) {
  ensureSodium();
  if (payload.size() < nonceSize) return errs::Fail(headerError("payload nonce missing"));
  Key<32> key;
  hkdf(fileKey, bytes(payload.substr(0, nonceSize)), "payload", key.data());
  std::string_view rest = payload.substr(nonceSize);
  if (rest.empty()) return errs::Fail(payloadError("no chunks"));
  std::string out;
  for (std::uint64_t counter = 0; !rest.empty(); ++counter) {
    // Final when the rest fits one sealed chunk: a 65537-byte plaintext leaves 65553 bytes at
    // counter 0, so chunk 0 is a full 65552-byte non-final one and chunk 1 is the 17-byte final
    // one.
    bool last = rest.size() <= chunkSize + tagSize;
    std::string_view chunk = rest.substr(0, std::min(rest.size(), chunkSize + tagSize));
    if (chunk.size() < tagSize) return errs::Fail(payloadError("truncated chunk"));
    // A tag-only final chunk is accepted only as chunk 0, which is how an empty plaintext is
    // encoded.
    if (last && chunk.size() == tagSize && counter != 0) return errs::Fail(payloadError("empty final chunk"));
    // The final flag is part of the nonce, so a stream cut at a chunk boundary fails
    // authentication on what is then taken as the last chunk.
    auto nonce = chunkNonce(counter, last);
    std::size_t at = out.size();
    out.resize(at + chunk.size() - tagSize);
    unsigned long long n = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<std::uint8_t*>(out.data() + at), &n, nullptr,
                                                  bytes(chunk).data(), chunk.size(), nullptr, 0, nonce.data(),
                                                  key.data()) != 0) {
      sodium_memzero(out.data(), out.size());
      return errs::Fail(payloadError(fmt::format("chunk {} does not authenticate", counter)));
    }
    rest.remove_prefix(chunk.size());
  }
  return out;
}

errs::Result<std::string> encrypt(std::string_view plaintext, std::string_view passphrase, int workFactor) {
  ensureSodium();
  if (workFactor < minWorkFactor || workFactor > maxWorkFactor)
    return errs::Fail(errs::Errorf("scrypt work factor {} is outside {} to {}", workFactor, minWorkFactor,
                                   maxWorkFactor));
  Key<16> fileKey;
  randombytes_buf(fileKey.data(), fileKey.b.size());
  std::array<std::uint8_t, 16> salt;
  randombytes_buf(salt.data(), salt.size());

  Key<32> wrap;
  if (auto r = scryptKey(passphrase, salt, workFactor, wrap); !r) return errs::Fail(r.error());
  std::array<std::uint8_t, 16 + tagSize> body;
  const std::array<std::uint8_t, 12> zero{};
  crypto_aead_chacha20poly1305_ietf_encrypt(body.data(), nullptr, fileKey.data(), fileKey.b.size(), nullptr, 0,
                                            nullptr, zero.data(), wrap.data());

  // The text stops at "---" with no trailing space, matching parseHeader's maced. The 16-byte salt
  // encodes to 22 characters and the 32-byte body to 43, under 64, so the body is one line that
  // also ends it.
  std::string out = fmt::format("{}\n-> scrypt {} {}\n{}\n---", versionLine, b64encode(salt), workFactor,
                                b64encode(body));
  Key<32> macKey;
  hkdf(fileKey.b, {}, "header", macKey.data());
  std::uint8_t mac[32];
  hmac(macKey.b, {bytes(out)}, mac);
  out += ' ';
  out += b64encode(Bytes(mac, sizeof mac));
  out += '\n';

  std::array<std::uint8_t, nonceSize> nonce;
  randombytes_buf(nonce.data(), nonce.size());
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  Key<32> key;
  hkdf(fileKey.b, nonce, "payload", key.data());
  std::size_t off = 0;
  // Runs at least once, so an empty plaintext yields one tag-only final chunk. An exact multiple
  // of chunkSize ends on a full final chunk: 131072 bytes give two 65536-byte chunks, the second
  // marked last.
  for (std::uint64_t counter = 0;; ++counter) {
    std::size_t n = std::min(chunkSize, plaintext.size() - off);
    bool last = off + n == plaintext.size();
    auto cn = chunkNonce(counter, last);
    std::size_t at = out.size();
    out.resize(at + n + tagSize);
    crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<std::uint8_t*>(out.data() + at), nullptr,
                                              bytes(plaintext).data() + off, n, nullptr, 0, nullptr, cn.data(),
                                              key.data());
    off += n;
    if (last) break;
  }
  return out;
}

errs::Result<std::string> decrypt(std::string_view file, std::string_view passphrase, int workFactorLimit) {
  ensureSodium();
  auto h = parseHeader(file);
  if (!h) return errs::Fail(h.error());
  const auto& stanzas = h->stanzas;
  // args[0] always exists, since parseHeader requires at least one argument; a header without any
  // scrypt stanza is reported as no match.
  bool anyScrypt = std::any_of(stanzas.begin(), stanzas.end(), [](const Stanza& s) { return s.args[0] == "scrypt"; });
  if (!anyScrypt) return errs::Fail(errNoMatch);
  if (stanzas.size() != 1) return errs::Fail(headerError("a scrypt recipient must be the only one"));
  const Stanza& st = stanzas[0];
  std::string salt;
  if (st.args.size() != 3 || !b64decode(st.args[1], salt) || salt.size() != 16)
    return errs::Fail(headerError("malformed scrypt stanza"));
  int wf = parseWorkFactor(st.args[2]);
  // parseWorkFactor's -1 for bad syntax also lands here, and both bounds are checked before
  // scryptKey runs, so a costly header is refused without spending the memory.
  if (wf < minWorkFactor) return errs::Fail(headerError("malformed scrypt work factor"));
  if (wf > workFactorLimit) return errs::Fail(headerError(fmt::format("scrypt work factor {} is too high", wf)));
  if (st.body.size() != 16 + tagSize) return errs::Fail(headerError("malformed scrypt stanza body"));

  Key<32> wrap;
  if (auto r = scryptKey(passphrase, bytes(salt), wf, wrap); !r) return errs::Fail(r.error());
  Key<16> fileKey;
  const std::array<std::uint8_t, 12> zero{};
  if (crypto_aead_chacha20poly1305_ietf_decrypt(fileKey.data(), nullptr, nullptr, bytes(st.body).data(),
                                                st.body.size(), nullptr, 0, zero.data(), wrap.data()) != 0)
    return errs::Fail(errNoMatch);
  if (!verifyMac(*h, fileKey.b)) return errs::Fail(errMac);
  return decryptPayload(fileKey.b, file.substr(h->payloadOffset));
}

}  // namespace secret::age

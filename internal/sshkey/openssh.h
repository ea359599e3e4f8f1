// OpenSSH's own private-key format, "openssh-key-v1" (PROTOCOL.key in
// OpenSSH's sources): writing it, with or without a passphrase, and reading
// the parts of its header that say how it is protected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errs/error.h"

namespace sshkey {

// A key pair in SSH terms.
struct KeyPair {
  std::string publicBlob;     // the public key in the wire encoding, its type name first
  std::string privateFields;  // the key's entry in the container's private list, without the comment

  KeyPair() = default;
  KeyPair(KeyPair&&) noexcept = default;
  KeyPair& operator=(KeyPair&&) noexcept = default;
  ~KeyPair();
};

// The rounds of bcrypt_pbkdf that a protected key is written with (what
// ssh-keygen uses by default).
inline constexpr uint32_t writeRounds = 16;

// The private key, with its comment inside, as an OpenSSH private key file:
// "-----BEGIN OPENSSH PRIVATE KEY-----", the container in Base64 lines of 70
// characters, the END line, each followed by a line feed. Unprotected when
// the passphrase is empty, else under aes256-ctr keyed through bcrypt_pbkdf.
errs::Result<std::string> EncodeOpenSSH(const KeyPair& key, std::string_view comment, std::string_view passphrase);

// The clear header of an OpenSSH container.
struct Container {
  std::string cipher;  // "none", "aes256-ctr", ...
  std::string kdf;     // "none" or "bcrypt"
  std::string salt;    // bcrypt only
  uint32_t rounds = 0; // bcrypt only
  std::string publicBlob;
};

// The text as far as the SSH library reads it: up to its first NUL.
std::string_view upToNul(std::string_view text);

// True when text, up to its first NUL, holds the BEGIN line of an OpenSSH
// private key.
bool IsOpenSSH(std::string_view text);
// The first OpenSSH private key in text (up to its first NUL), in the
// armour that EncodeOpenSSH and ssh-keygen write: whatever stands around it
// and the white space in its body (which the SSH library reads past, but
// OpenSSH does not) are gone; the container itself is unchanged.
errs::Result<std::string> Rearmour(std::string_view text);
// The header of the first OpenSSH private key in text (up to its first NUL).
errs::Result<Container> readContainer(std::string_view text);

// The most work a passphrase check may cost before it is refused: bcrypt
// rounds of an OpenSSH key (each some milliseconds), PBKDF2 or PKCS#5
// iterations of a PKCS#8 key, and N*r*p of a PKCS#8 key under scrypt. Each
// limit is several seconds of work on one core.
inline constexpr uint32_t maxBcryptRounds = 1000;
inline constexpr int64_t maxPbkdfIterations = 10'000'000;
inline constexpr uint64_t maxScryptCost = uint64_t{1} << 24;

// Wrapped by the failures that refuse a key for the passphrase work it asks
// for; test with errs::Is.
extern const errs::Error errTooMuchWork;

// Why the SSH library may not be handed a protected key of this header with
// a passphrase: a cipher it does not decrypt (it decrypts AES in CTR or CBC
// mode and 3DES, but not the AEAD ciphers, which it cannot open), a key
// derivation other than bcrypt, or more than maxBcryptRounds. Nothing when
// it may.
std::optional<errs::Error> containerRefusal(const Container& c);

}  // namespace sshkey

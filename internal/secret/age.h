// The age file format, version 1, binary (not armoured), with one scrypt
// passphrase recipient: what the secrets file is written in.
//
// Built over libsodium: scrypt for the passphrase, ChaCha20-Poly1305 (IETF)
// for the wrapped file key and the payload stream, HMAC-SHA256 for the header
// MAC and HKDF-SHA256 (made from HMAC) for the derived keys.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"

namespace secret::age {

// Failure classes; every failure wraps one of them with its detail.
extern const errs::Error errHeader;   // the header cannot be read
extern const errs::Error errNoMatch;  // the header reads, but the passphrase opens no stanza
extern const errs::Error errMac;      // the header MAC does not match
extern const errs::Error errPayload;  // the payload stream is damaged

// Work factors (log2 of the scrypt cost) accepted on reading and writing. A
// higher one needs more memory than a reader can be asked for, so no file is
// written with one either.
inline constexpr int minWorkFactor = 1;
inline constexpr int maxWorkFactor = 22;

using FileKey = std::array<std::uint8_t, 16>;

struct Stanza {
  std::vector<std::string> args;  // args[0] is the stanza type
  std::string body;               // decoded body
};

struct Header {
  std::vector<Stanza> stanzas;
  std::string maced;  // the header bytes covered by the MAC, up to and including "---"
  std::array<std::uint8_t, 32> mac{};
  std::size_t payloadOffset = 0;  // where the payload (nonce, then chunks) starts
};

// Reads and checks the header's syntax (version line, stanzas, MAC line).
errs::Result<Header> parseHeader(std::string_view file);

// True when the header's MAC is the one the file key gives.
bool verifyMac(const Header& h, std::span<const std::uint8_t> fileKey);

// Decrypts the payload (16-byte nonce, then the chunk stream) with the file key.
errs::Result<std::string> decryptPayload(std::span<const std::uint8_t> fileKey, std::string_view payload);

// Encrypts plaintext to the passphrase at the given work factor.
errs::Result<std::string> encrypt(std::string_view plaintext, std::string_view passphrase, int workFactor);

// Decrypts a file whose only recipient is a scrypt stanza, refusing work
// factors above workFactorLimit.
errs::Result<std::string> decrypt(std::string_view file, std::string_view passphrase,
                                  int workFactorLimit = maxWorkFactor);

}  // namespace secret::age

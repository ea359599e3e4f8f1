// bcrypt_pbkdf: the password-based key derivation that OpenSSH uses for
// passphrase-protected private key files (a PBKDF2-like construction over
// SHA-512 and Blowfish's expensive key schedule).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "errs/error.h"

namespace sshkey {

// length bytes (1 to 1024) derived from the passphrase and the salt with the
// given number of rounds (at least 1). The passphrase and salt must not be
// empty.
errs::Result<std::vector<uint8_t>> bcryptPbkdf(std::string_view passphrase, std::span<const uint8_t> salt,
                                               uint32_t rounds, size_t length);

}  // namespace sshkey

// New key pairs from the platform's cryptography (OpenSSL), in SSH terms.
#pragma once

#include "errs/error.h"
#include "sshkey/openssh.h"

namespace sshkey {

enum class Algorithm { ed25519, ecdsa, rsa };

// The largest RSA key generated: OpenSSH refuses to use larger ones.
inline constexpr int maxRsaBits = 16384;

// A new key pair from the secure random source. bits: the curve of an ECDSA
// key (256, 384 or 521) or the modulus size of an RSA key (1024 to
// maxRsaBits); ignored for Ed25519.
errs::Result<KeyPair> Generate(Algorithm algorithm, int bits);

}  // namespace sshkey

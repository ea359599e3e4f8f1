// Private and public keys read through the SSH library (libssh). Nothing here
// ever asks for a passphrase: the library is always handed a callback that
// refuses, so no terminal is ever prompted.
#pragma once

#include <string>
#include <string_view>

#include "errs/error.h"

namespace sshkey {

// "the passphrase does not open the key"; test with errs::Is.
extern const errs::Error ErrWrongPassphrase;

// What reading a private key without its passphrase tells.
struct PrivateKeyInfo {
  bool encrypted = false;  // it needs a passphrase
  std::string publicBlob;  // its public half; empty when encrypted
};

// Reads text (OpenSSH, PEM or PKCS#8) as a private key without a passphrase.
// Fails, in the reader's words, when it is not a private key this build
// reads; a key that needs a passphrase is no failure. A key whose passphrase
// check would cost more than CheckWork allows reads as encrypted without
// the library seeing it (OpenPrivate then refuses it).
errs::Result<PrivateKeyInfo> ReadPrivate(const std::string& text);

// Opens a protected key with the passphrase and gives its public blob. A key
// that checkDecryptable refuses is refused before the library sees it (with
// that failure); a passphrase that does not open it fails with
// ErrWrongPassphrase.
errs::Result<std::string> OpenPrivate(const std::string& text, const std::string& passphrase);

// One public key line, "<type> <Base64 blob> [comment]".
struct PublicLine {
  std::string blob;
  std::string comment;  // the rest of the line, trimmed; may be empty
};

// The first key line of text (blank lines and "#" lines skipped): its blob
// must decode, parse as a public key and name the line's type.
errs::Result<PublicLine> ParsePublicLine(std::string_view text);

// True when the blob parses as a public key of the type it names.
bool ValidPublicBlob(std::string_view blob);

// The wire type that a blob names (its first string), or empty.
std::string blobType(std::string_view blob);

// The line form of a public key without comment: "<type> <Base64 blob>".
std::string LineForm(std::string_view blob);

}  // namespace sshkey

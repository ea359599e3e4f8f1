// Private and public keys read through the SSH library (libssh). Nothing here
// ever asks for a passphrase: the library is always handed a callback that
// refuses, so no terminal is ever prompted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errs/error.h"

struct ssh_key_struct;

namespace sshkey {

// "the passphrase does not open the key"; test with errs::Is.
extern const errs::Error ErrWrongPassphrase;

// A private key that the SSH library holds.
using LibraryKey = std::shared_ptr<ssh_key_struct>;

// The private key of a key file's text, found the way the SSH library finds
// it but without deriving anything from a passphrase: in the text up to its
// first NUL (the library reads no further), the first OpenSSH private key
// when there is one, else the first PEM block that holds a private key (a
// block that cannot be read is passed over). The library is only ever
// handed block, the key alone, armoured anew from what was checked, so
// what it reads and what was checked cannot differ.
struct FoundKey {
  std::string block;
  // It needs a passphrase, as its armour says: the PKCS#8 label ENCRYPTED
  // PRIVATE KEY, a PEM Proc-Type header, or an OpenSSH key's cipher.
  bool encrypted = false;
  // Encrypted only: why the library may not be handed it with a passphrase
  // (a cipher or key derivation it cannot open, or more passphrase work
  // than the limits allow); empty when it may.
  std::optional<errs::Error> refusal;
  LibraryKey key;  // unprotected only: the key, read by the library

  FoundKey() = default;
  FoundKey(FoundKey&&) noexcept = default;
  FoundKey& operator=(FoundKey&&) noexcept = default;
  ~FoundKey();
};

// Fails, in a reader's words, when text holds no private key this build
// reads; a key that needs a passphrase is no failure.
errs::Result<FoundKey> FindPrivate(std::string_view text);

// The found key, opened with the passphrase when it needs one: its refusal
// when it has one (the library never sees it then), ErrWrongPassphrase when
// the passphrase does not open it.
errs::Result<LibraryKey> Unlock(const FoundKey& found, const std::string& passphrase);

// What reading a private key without its passphrase tells.
struct PrivateKeyInfo {
  bool encrypted = false;  // it needs a passphrase
  std::string publicBlob;  // its public half; empty when encrypted
  // Encrypted only: why it is never opened, whatever the passphrase (see
  // FoundKey::refusal); empty when it may be.
  std::optional<errs::Error> refusal;
};

// The key that FindPrivate finds in text (OpenSSH, PEM or PKCS#8), read
// without a passphrase; nothing is derived for a key that needs one.
errs::Result<PrivateKeyInfo> ReadPrivate(const std::string& text);

// Opens the key that FindPrivate finds in text with the passphrase, as
// Unlock does, and gives its public blob.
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

#include "sshkey/read.h"

#include <libssh/libssh.h>

#include <memory>

#include "sshkey/openssh.h"
#include "sshkey/wire.h"
#include "sysx/base64.h"

namespace sshkey {

const errs::Error ErrWrongPassphrase = errs::Error::Sentinel("the passphrase does not open the key");

namespace {

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

// The library's passphrase callback: never answers, and notes that it was
// asked (so a key that needs a passphrase is told from one that is broken).
int refusePassphrase(const char*, char*, size_t, int, int, void* asked) {
  if (asked) *static_cast<bool*>(asked) = true;
  return SSH_ERROR;
}

// The public blob of a key the library holds.
std::string publicBlobOf(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) return {};
  auto blob = sysx::FromBase64(b64);
  ssh_string_free_char(b64);
  return blob ? std::move(*blob) : std::string();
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

errs::Result<PrivateKeyInfo> ReadPrivate(const std::string& text) {
  // Only a protected key asks for passphrase work; one that asks for too
  // much is never handed to the library, which would do that work even
  // without a passphrase.
  if (!CheckWork(text)) return PrivateKeyInfo{true, {}};
  bool asked = false;
  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, refusePassphrase, &asked, &raw) == SSH_OK) {
    Key key(raw);
    std::string blob = publicBlobOf(key.get());
    if (blob.empty()) return errs::Fail(errs::Error("the key's public half cannot be read"));
    return PrivateKeyInfo{false, std::move(blob)};
  }
  if (asked) return PrivateKeyInfo{true, {}};
  if (text.find("PRIVATE KEY-----") == std::string::npos) return errs::Fail(errs::Error("no private key found"));
  // An OpenSSH container says more about why it was not read.
  if (IsOpenSSH(text))
    if (auto c = readContainer(text); !c) return errs::Fail(c.error());
  return errs::Fail(errs::Error("the key is malformed or of a kind this build does not read"));
}

errs::Result<std::string> OpenPrivate(const std::string& text, const std::string& passphrase) {
  if (auto ok = CheckDecryptable(text); !ok) return errs::Fail(ok.error());
  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), passphrase.c_str(), refusePassphrase, nullptr, &raw) != SSH_OK)
    return errs::Fail(ErrWrongPassphrase);
  Key key(raw);
  std::string blob = publicBlobOf(key.get());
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
  Key key(raw);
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

// The user's OpenSSH known_hosts file: reading and matching it by OpenSSH's
// rules (plain names, [host]:port, * and ? wildcards, ! negation, hashed |1|
// names, @revoked and @cert-authority markers), the host-key policy applied at
// every hop of a dial, and appending trusted keys.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"

namespace sshx {

// "host key has changed"; test with errs::Is(err, sshx::ErrHostKeyChanged).
extern const errs::Error ErrHostKeyChanged;

// Asks whether to trust an unknown host key: (host "host:port", key type,
// fingerprint) -> trust, or a failure. May block; called on the dialling thread.
using HostKeyPrompt = std::function<errs::Result<bool>(const std::string& host, const std::string& key_type,
                                                       const std::string& fingerprint)>;

// A public key as the server presents it: its wire type name and its blob (the
// SSH wire encoding, raw bytes).
struct PublicKey {
  std::string type;
  std::string blob;
};

// "SHA256:" and the unpadded standard Base64 of the SHA-256 of the key blob.
std::string Fingerprint(const PublicKey& key);
std::string FingerprintBlob(std::string_view blob);

// The known_hosts name of a "host:port" text: the host alone for port 22
// (IPv6 without brackets), else "[host]:port".
std::string knownHostsName(const std::string& hostport);

// Splits "host:port" / "[host]:port"; nullopt when it is not of that form.
std::optional<std::pair<std::string, std::string>> splitHostPort(const std::string& hostport);

// The fields of a line as OpenSSH splits them: at runs of blanks and tabs,
// and nothing else (a form feed or a no-break space is part of a field).
std::vector<std::string_view> KnownHostsFields(std::string_view line);

// One parsed line of the file.
struct KnownHostEntry {
  enum class Marker { none, certAuthority, revoked };
  int line = 0;
  Marker marker = Marker::none;
  std::string hosts;  // the comma-separated patterns, or one hashed name
  PublicKey key;
};

class KnownHosts {
 public:
  // Parses the file's text; a line that cannot be parsed fails naming
  // "<path>:<line>". Blank lines and comments are skipped.
  static errs::Result<KnownHosts> Parse(std::string_view text, const std::string& path);
  // Reads and parses the file, a regular file of at most maxFileBytes.
  static errs::Result<KnownHosts> Load(const std::string& path);
  static constexpr size_t maxFileBytes = 64 << 20;

  const std::vector<KnownHostEntry>& entries() const { return entries_; }
  // True when the entry's names match the known_hosts name (see knownHostsName).
  static bool Matches(const KnownHostEntry& e, const std::string& name);
  // Entries of any marker whose names match, in file order.
  std::vector<const KnownHostEntry*> Lookup(const std::string& name) const;

 private:
  std::vector<KnownHostEntry> entries_;
};

// ~/.ssh/known_hosts, or the failure to find the home folder.
errs::Result<std::string> KnownHostsPath();
// Creates the folder (0700) and an empty file (0600) when the path cannot be
// examined.
errs::Result<> ensureFile(const std::string& path);

// The usable host part of a connection's far-end address ("host:port"):
// nullopt for no address, port 0, or the unspecified address.
std::optional<std::string> realAddr(const std::optional<std::string>& remote);

// Appends "<names> <type> <base64>\n" in one write, under KnownHostsMutex(),
// to an existing file (it is not created here); after a last line without a
// line feed, a line feed goes first. A write cut short is undone.
errs::Result<> appendKnownHost(const std::string& path, const std::string& host,
                               const std::optional<std::string>& remote, const PublicKey& key);

// Every write to known_hosts made by this process (appends here, removals by
// the known-hosts management) takes this lock.
std::mutex& KnownHostsMutex();

// The check for one hop: a snapshot of the file taken when it was prepared.
class HostKeyCheck {
 public:
  // host: the dial's "host:port"; remote: the connection's far end, when known.
  errs::Result<> operator()(const std::string& host, const std::optional<std::string>& remote,
                            const PublicKey& key) const;
  const std::string& path() const { return path_; }

 private:
  friend errs::Result<HostKeyCheck> hostKeyCallback(HostKeyPrompt prompt);
  KnownHosts hosts_;
  std::string path_;
  HostKeyPrompt prompt_;
};

// Finds the file, creates it when missing, reads it and returns the check.
errs::Result<HostKeyCheck> hostKeyCallback(HostKeyPrompt prompt);

}  // namespace sshx

/*
 * Loads the user's known_hosts file and checks a server's host key against it. Parse splits the
 * text into lines and fields, checks markers, that the declared key type matches the blob, and
 * that hashed names are well formed; a single bad line fails the whole load. Lookup runs Matches
 * over every entry, using either an HMAC of the name or comma-separated globs with negation.
 * hostKeyCallback makes sure the file exists and loads it once into a HostKeyCheck. Calling that
 * check either accepts the key, refuses it, or asks the prompt and then appends a new line, with
 * appends serialised by a process-wide mutex.
 */
#include "sshx/knownhosts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "sysx/base64.h"
#include "sysx/fd.h"
#include "sysx/files.h"

namespace sshx {

// Put at the head of the changed-key failure in HostKeyCheck, ahead of the known and new
// fingerprints.
const errs::Error ErrHostKeyChanged = errs::Error::Sentinel("host key has changed");

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char keeps bytes above 0x7f from reaching tolower as negative values.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// OpenSSH's match_pattern: '*' any run, '?' any one character.
bool glob(std::string_view s, std::string_view p) {
  // star holds the position of the last '*' seen, and mark holds the index in s where that star
  // began matching. On a mismatch the star takes one more character and matching resumes after it.
  // For example, "ab.example" against "*.example" retries from s[1], then s[2], where ".example"
  // matches.
  size_t si = 0, pi = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++si, ++pi;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// The type name inside a key blob (its first SSH string), when well formed.
std::optional<std::string> blobType(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  // The first four bytes are a big-endian length. For a blob starting 00 00 00 0b, the next 11
  // bytes are the type name.
  uint32_t n = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
               (uint32_t(uint8_t(blob[2])) << 8) | uint32_t(uint8_t(blob[3]));
  // A zero length, or one running past the blob, counts as malformed.
  if (n == 0 || n > blob.size() - 4) return std::nullopt;
  return std::string(blob.substr(4, n));
}

bool hashedMatch(const std::string& field, const std::string& name) {
  // |1|<base64 salt>|<base64 HMAC-SHA1(salt, name)>
  auto rest = std::string_view(field).substr(3);
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = sysx::FromBase64(rest.substr(0, bar));
  auto want = sysx::FromBase64(rest.substr(bar + 1));
  if (!salt || !want) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()), reinterpret_cast<const unsigned char*>(name.data()),
       name.size(), mac, &len);
  // Both the length and the bytes must be equal, so a truncated stored MAC never matches.
  return want->size() == len && std::memcmp(want->data(), mac, len) == 0;
}

}  // namespace

// Splits on runs of spaces and tabs only. A blank or all-whitespace line gives an empty vector.
std::vector<std::string_view> KnownHostsFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string FingerprintBlob(std::string_view blob) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
  // The SHA-256 digest of the raw blob, in unpadded base64 after "SHA256:".
  return "SHA256:" + sysx::ToBase64(std::span<const uint8_t>(d, sizeof d), sysx::Base64::unpadded);
}

std::string Fingerprint(const PublicKey& key) { return FingerprintBlob(key.blob); }

std::optional<std::pair<std::string, std::string>> splitHostPort(const std::string& hp) {
  // The bracketed form "[h]:p" must have ':' right after ']'; "[::1]:2222" gives ("::1", "2222").
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return std::nullopt;
    return std::pair{hp.substr(1, close - 1), hp.substr(close + 2)};
  }
  auto colon = hp.rfind(':');
  // Without brackets exactly one colon is allowed, so a bare IPv6 address like "::1" does not
  // split.
  if (colon == std::string::npos || hp.find(':') != colon) return std::nullopt;
  return std::pair{hp.substr(0, colon), hp.substr(colon + 1)};
}

std::string knownHostsName(const std::string& hostport) {
  auto hp = splitHostPort(hostport);
  if (!hp) return hostport;
  // Port 22 is written as the bare host. "srv:2222" becomes "[srv]:2222", and text that does not
  // split is returned unchanged.
  if (hp->second == "22") return hp->first;
  return "[" + hp->first + "]:" + hp->second;
}

errs::Result<KnownHosts> KnownHosts::Parse(std::string_view text, const std::string& path) {
  KnownHosts kh;
  int lineno = 0;
  size_t pos = 0;
  // The condition uses <= so a last line with no line feed is still read; pos jumps past the end
  // once no newline is left.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // lineno counts blank and comment lines too, so error messages and entry line numbers match
    // the file.
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto f = KnownHostsFields(line);
    // Indexing f[0][0] is sound because KnownHostsFields never yields an empty field.
    if (f.empty() || f[0][0] == '#') continue;
    auto bad = [&](std::string_view why) {
      return errs::Fail(errs::Errorf("knownhosts: {}:{}: {}", path, lineno, why));
    };
    KnownHostEntry e;
    e.line = lineno;
    size_t i = 0;
    if (f[0][0] == '@') {
      if (f[0] == "@cert-authority")
        e.marker = KnownHostEntry::Marker::certAuthority;
      else if (f[0] == "@revoked")
        e.marker = KnownHostEntry::Marker::revoked;
      else
        return bad(fmt::format("unknown marker {}", errs::Quote(f[0])));
      i = 1;
    }
    // Host, type and key must follow any marker; further fields, such as a comment, are ignored.
    if (f.size() < i + 3) return bad("missing host pattern, key type or key");
    e.hosts = std::string(f[i]);
    e.key.type = std::string(f[i + 1]);
    auto blob = sysx::FromBase64(f[i + 2]);
    if (!blob) return bad("illegal base64 data in key");
    auto inner = blobType(*blob);
    if (!inner) return bad("malformed key");
    // The type field must equal the type named inside the blob itself.
    if (*inner != e.key.type) return bad(fmt::format("key type {} does not match {}", *inner, e.key.type));
    e.key.blob = std::move(*blob);
    // Checking hashed names here means a malformed one fails the load instead of silently never
    // matching.
    if (e.hosts.rfind("|1|", 0) == 0) {
      auto rest = std::string_view(e.hosts).substr(3);
      auto bar = rest.find('|');
      if (bar == std::string_view::npos || !sysx::FromBase64(rest.substr(0, bar)) || !sysx::FromBase64(rest.substr(bar + 1)))
        return bad("malformed hashed host name");
    }
    kh.entries_.push_back(std::move(e));
  }
  return kh;
}

errs::Result<KnownHosts> KnownHosts::Load(const std::string& path) {
  auto text = sysx::ReadFile(path, maxFileBytes);
  if (!text) return errs::Fail(text.error());
  return Parse(*text, path);
}

// Hashed entries compare the HMAC of the lowercased name. Otherwise any matching '!' pattern rules
// the entry out even after a positive hit, so "*.corp,!db.corp" rejects "db.corp".
bool KnownHosts::Matches(const KnownHostEntry& e, const std::string& nameIn) {
  const std::string name = lower(nameIn);
  if (e.hosts.rfind("|1|", 0) == 0) return hashedMatch(e.hosts, name);
  bool positive = false;
  size_t pos = 0;
  while (pos <= e.hosts.size()) {
    size_t comma = e.hosts.find(',', pos);
    std::string pat = lower(e.hosts.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    pos = comma == std::string::npos ? e.hosts.size() + 1 : comma + 1;
    bool neg = !pat.empty() && pat[0] == '!';
    if (neg) pat.erase(0, 1);
    if (!glob(name, pat)) continue;
    if (neg) return false;  // a matching negation rules the line out
    positive = true;
  }
  return positive;
}

// The pointers refer into entries_ and stay valid only while this KnownHosts is not modified or
// destroyed.
std::vector<const KnownHostEntry*> KnownHosts::Lookup(const std::string& name) const {
  std::vector<const KnownHostEntry*> out;
  for (const auto& e : entries_)
    if (Matches(e, name)) out.push_back(&e);
  return out;
}

// HOME wins; the password database is consulted only when HOME is unset or empty.
errs::Result<std::string> KnownHostsPath() {
  const char* home = std::getenv("HOME");
  std::string h = home ? home : "";
  if (h.empty()) {
    struct passwd* pw = ::getpwuid(::getuid());
    if (pw && pw->pw_dir) h = pw->pw_dir;
  }
  if (h.empty()) return errs::Fail(errs::Error("$HOME is not defined"));
  return (std::filesystem::path(h) / ".ssh" / "known_hosts").string();
}

errs::Result<> ensureFile(const std::string& path) {
  struct stat st;
  // Any existing path is left untouched. Otherwise parent folders are made and an empty file is
  // created with mode 0600.
  if (::stat(path.c_str(), &st) == 0) return {};
  if (auto r = sysx::MakeFolders(sysx::ParentOf(path)); !r) return r;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errs::Fail(errs::Error::FromErrno(errno, "open", path));
  ::close(fd);
  return {};
}

std::optional<std::string> realAddr(const std::optional<std::string>& remote) {
  if (!remote || remote->empty()) return std::nullopt;
  auto hp = splitHostPort(*remote);
  if (!hp || hp->first.empty() || hp->second == "0") return std::nullopt;
  unsigned char buf[16];
  if (hp->first == "0.0.0.0" || (::inet_pton(AF_INET6, hp->first.c_str(), buf) == 1 &&
                                 std::all_of(buf, buf + 16, [](unsigned char c) { return c == 0; })))
    return std::nullopt;
  return hp->first;
}

std::mutex& KnownHostsMutex() {
  static std::mutex m;
  return m;
}

errs::Result<> appendKnownHost(const std::string& path, const std::string& host,
                               const std::optional<std::string>& remote, const PublicKey& key) {
  std::string names = knownHostsName(host);
  if (auto a = realAddr(remote)) {
    auto hp = splitHostPort(host);
    std::string hostpart = hp && !hp->first.empty() ? hp->first : host;
    if (*a != hostpart) {
      names += ',';
      names += knownHostsName(*remote);
    }
  }
  const std::string line = names + " " + key.type + " " + sysx::ToBase64(key.blob);
  // The mutex only orders appends within this process.
  std::lock_guard lock(KnownHostsMutex());
  // Read too: a file whose last line has no line feed gets one first, as
  // OpenSSH adds it, and a write cut short is undone (half an entry would
  // make every later dial fail).
  sysx::UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY));
  if (!fd) return errs::Fail(errs::Error::FromErrno(errno, "open", path));
  return sysx::AppendLine(fd.Get(), path, line);
}

errs::Result<HostKeyCheck> hostKeyCallback(HostKeyPrompt prompt) {
  auto path = KnownHostsPath();
  if (!path) return errs::Fail(path.error());
  if (auto r = ensureFile(*path); !r) return errs::Fail(r.error());
  auto hosts = KnownHosts::Load(*path);
  if (!hosts) return errs::Fail(hosts.error());
  HostKeyCheck c;
  // The loaded entries are a snapshot; lines appended later through this check are not added to
  // hosts_.
  c.hosts_ = std::move(*hosts);
  c.path_ = std::move(*path);
  c.prompt_ = std::move(prompt);
  return c;
}

errs::Result<> HostKeyCheck::operator()(const std::string& host, const std::optional<std::string>& remote,
                                        const PublicKey& key) const {
  const std::string fp = Fingerprint(key);
  // Revocation is checked against every entry's blob, whatever host it names, before any name
  // matching.
  for (const auto& e : hosts_.entries())
    if (e.marker == KnownHostEntry::Marker::revoked && e.key.blob == key.blob)
      return errs::Fail(errs::Errorf("host key {} for {} is revoked in {}:{}", fp, host, path_, e.line));
  const std::string name = knownHostsName(host);
  const KnownHostEntry* sameType = nullptr;
  for (const KnownHostEntry* e : hosts_.Lookup(name)) {
    // Marked entries, including @cert-authority, are skipped here. Only plain lines can accept a
    // key or report it changed.
    if (e->marker != KnownHostEntry::Marker::none) continue;
    if (e->key.blob == key.blob) return {};
    if (!sameType && e->key.type == key.type) sameType = e;
  }
  // A different key of the same type counts as changed. If the known keys are only of other types,
  // the flow falls through to the prompt.
  if (sameType)
    return errs::Fail(errs::Errorf("{} for {}\n  known:  {}\n  now:    {}\n  If the server was rebuilt, remove its line from {}",
                                   ErrHostKeyChanged, host, Fingerprint(sameType->key), fp, path_));
  if (!prompt_)
    return errs::Fail(errs::Errorf("host {} is not in {} (key {}); connect interactively once to trust it", host,
                                   path_, fp));
  auto trust = prompt_(host, key.type, fp);
  if (!trust) return errs::Fail(trust.error());
  // The prompt can fail, or return false; both refuse the key without writing anything.
  if (!*trust) return errs::Fail(errs::Errorf("host key for {} was not accepted", host));
  return appendKnownHost(path_, host, remote, key);
}

}  // namespace sshx

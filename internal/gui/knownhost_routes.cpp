// Known hosts over HTTP: the entries of ~/.ssh/known_hosts listed with
// fingerprints, and the removal of one named host's lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "gui/app/app.h"
#include "gui/app/json.h"
#include "gui/features.h"
#include "gui/knownhosts.h"
#include "gui/transport/jsonio.h"
#include "sshkey/read.h"
#include "sshx/knownhosts.h"
#include "sysx/base64.h"
#include "sysx/files.h"

namespace gui {

namespace {

// A line's entry, as the dial reads it: its fields split at blanks and tabs
// (a carriage return before the line feed is no part of it); none for a
// blank line, a comment or a line of fewer than three fields.
std::optional<knownHost> rowOf(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto f = sshx::KnownHostsFields(line);
  if (f.size() < 3 || f[0].starts_with('#')) return std::nullopt;
  knownHost row{f[0].starts_with("|1|") ? std::string("(hashed)") : listedName(f[0]), std::string(f[1]), {}};
  if (auto blob = sysx::FromBase64(f[2]); blob && sshkey::ValidPublicBlob(*blob))
    row.fingerprint = sshx::FingerprintBlob(*blob);
  return row;
}

// Whether a line's first field is the host the listing showed: the field in
// its listed form, which names exactly one field.
bool namedAs(std::string_view field, std::string_view host) {
  // Only a quoted form differs from its field: the others are compared
  // only when they are equal.
  return (field == host || host.starts_with("$'")) && listedName(field) == host;
}

// The whole of a write; false with errno set on failure.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::vector<knownHost> listKnownHosts(const std::string& path) {
  std::vector<knownHost> rows;
  auto fd = sysx::OpenRegular(path);
  if (!fd) return rows;
  // Read as the dial reads it: a file beyond that size is listed only so far.
  size_t total = 0;
  std::string pending;
  bool tooLong = false;  // pending is the end of a line too long to list
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!tooLong && nl - start + 1 <= maxKnownHostsLine)
        if (auto row = rowOf(std::string_view(pending).substr(start, nl - start))) rows.push_back(std::move(*row));
      tooLong = false;
    }
    pending.erase(0, start);
    // A line too long is passed over up to its line feed; the lines after it are listed.
    if (pending.size() > maxKnownHostsLine) {
      pending.clear();
      tooLong = true;
    }
    if (total > sshx::KnownHosts::maxFileBytes) return rows;
  }
  if (!tooLong)
    if (auto row = rowOf(pending)) rows.push_back(std::move(*row));
  return rows;
}

errs::Result<size_t> removeKnownHost(const std::string& path, std::string_view host) {
  // The dial appends under the same lock: no line it adds is lost.
  std::lock_guard lock(sshx::KnownHostsMutex());
  auto text = sysx::ReadFile(path, sshx::KnownHosts::maxFileBytes);
  if (!text) return errs::Fail(text.error());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errs::Fail(errs::Error::FromErrno(errno, "stat", path));

  // The kept lines joined with line feeds again: whatever followed the last
  // line feed (nothing, in a file that ends with one) is kept too, and every
  // other byte stays as it was.
  std::string kept;
  kept.reserve(text->size());
  std::string_view rest = *text;
  bool first = true;
  size_t removed = 0;
  for (;;) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // A marker line ("@revoked", "@cert-authority") and a comment are no host's entry.
    auto f = sshx::KnownHostsFields(line);
    if (f.empty() || !namedAs(f[0], host) || f[0].starts_with('@') || f[0].starts_with('#')) {
      if (!first) kept.push_back('\n');
      kept.append(line);
      first = false;
    } else {
      ++removed;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (removed == 0) return removed;

  if (!S_ISLNK(st.st_mode)) {
    auto replaced =
        sysx::ReplaceFile(path, kept, sysx::TempName::Random(".known_hosts-", ".tmp"), st.st_mode & 07777);
    if (!replaced) return errs::Fail(replaced.error());
    return removed;
  }
  // A link is written through, so it stays a link to the same file.
  sysx::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY));
  if (!fd) return errs::Fail(errs::Error::FromErrno(errno, "open", path));
  if (!writeAll(fd.Get(), kept)) return errs::Fail(errs::Error::FromErrno(errno, "write", path));
  if (::close(fd.Release()) != 0) return errs::Fail(errs::Error::FromErrno(errno, "close", path));
  return removed;
}

void registerKnownHostRoutes(Routes& routes, App&) {
  routes.handle("GET /api/known-hosts", [](Reply& w, Request&) {
    auto path = sshx::KnownHostsPath();
    if (!path) return writeRefusal(w, path.error());
    auto rows = listKnownHosts(*path);
    std::stable_sort(rows.begin(), rows.end(), [](const knownHost& a, const knownHost& b) { return a.host < b.host; });
    writeJSON(w, 200, toJSON(rows));
  });
  routes.handle("DELETE /api/known-hosts", [](Reply& w, Request& r) {
    const std::string host = r.query("host");
    // Hashed entries have no name to give; marker lines are not entries of a host.
    if (host.empty() || host == "(hashed)" || host.starts_with("@"))
      return writeRefusal(w, Refusal::invalid, "Pick a named entry to remove.");
    auto path = sshx::KnownHostsPath();
    if (!path) return writeRefusal(w, path.error());
    auto removed = removeKnownHost(*path, host);
    if (!removed) return writeRefusal(w, removed.error());
    if (*removed == 0) return writeRefusal(w, Refusal::notFound, "known_hosts has no entry for " + host + ".");
    writeJSON(w, 200, json{{"removed", host}});
  });
}

}  // namespace gui

// SSH key files over HTTP: the keys of ~/.ssh listed with the hosts that use
// them, new key pairs generated in OpenSSH's own format, and existing private
// keys filed into ~/.ssh.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>

#include "gui/app/app.h"
#include "gui/app/ids.h"
#include "gui/app/json.h"
#include "gui/features.h"
#include "gui/keys.h"
#include "gui/transport/jsonio.h"
#include "sshkey/generate.h"
#include "sshkey/openssh.h"
#include "sshkey/read.h"
#include "sshkey/wire.h"
#include "sshx/sshx.h"
#include "sysx/files.h"

namespace gui {

namespace {

namespace fs = std::filesystem;

// The body of "POST /api/keys".
struct generateKeyForm {
  std::string label;
  std::string type;
  int64_t bits = 0;
  std::string comment;
  std::string passphrase;
  template <class F>
  void jsonFields(F& f) {
    f("label", label);
    f("type", type);
    f("bits", bits);
    f("comment", comment);
    f("passphrase", passphrase);
  }
};

// The body of "POST /api/keys/import".
struct importKeyForm {
  std::string label;
  std::string privateKey;
  std::string publicKey;
  std::string passphrase;
  std::string from;
  template <class F>
  void jsonFields(F& f) {
    f("label", label);
    f("private", privateKey);
    f("public", publicKey);
    f("passphrase", passphrase);
    f("from", from);
  }
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The names in ~/.ssh that are never keys.
bool notAKeyName(std::string_view name) {
  static constexpr std::string_view skipped[] = {"config", "agent.sock", "known_hosts", "authorized_keys",
                                                 "known_hosts.old"};
  return name.ends_with(".pub") || std::find(std::begin(skipped), std::end(skipped), name) != std::end(skipped);
}

std::string modificationDate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::tm local{};
  if (!::localtime_r(&st.st_mtime, &local)) return {};
  char buf[16];
  return std::strftime(buf, sizeof buf, "%Y-%m-%d", &local) ? std::string(buf) : std::string();
}

// ~/.ssh, created (0700) with its parents when missing.
struct SshFolder {
  std::string path;
};
errs::Result<SshFolder> sshFolder() {
  auto home = sshx::ExpandPath("~");
  if (!home) return errs::Fail(home.error());
  SshFolder dir{*home + "/.ssh"};
  if (auto made = sysx::MakeFolders(dir.path, 0700); !made) return errs::Fail(made.error());
  return dir;
}

// The checks of a key's name before its files are written: not empty, not
// an OpenSSH file of another purpose, not taken (a link counts, even one to
// nothing).
errs::Result<std::string> keyPath(const std::string& name) {
  if (name.empty()) return refuse(Refusal::invalid, "Give the key a name.");
  if (shadowsOpenSSHFile(name)) return refuse(Refusal::invalid, "Choose another name.");
  auto dir = sshFolder();
  if (!dir) return errs::Fail(dir.error());
  std::string path = dir->path + "/" + name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0)
    return refuse(Refusal::conflict, name + " already exists in ~/.ssh \u2014 choose another name.");
  return path;
}

// A comment stays on its line: line breaks become blanks.
std::string oneLine(std::string s) {
  std::replace_if(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return s;
}

std::string defaultComment() {
  const char* user = std::getenv("USER");
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(user ? user : "") + "@" + host;
}

void getKeys(App& app, Reply& w) {
  json out = json::object();
  out["keys"] = json::array();
  out["types"] = keyTypes();
  auto home = sshx::ExpandPath("~");
  if (!home) return writeRefusal(w, home.error());
  const std::string dir = *home + "/.ssh";
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeErr;
    if (it->is_directory(typeErr)) continue;
    names.push_back(it->path().filename().string());
  }
  if (ec) return writeJSON(w, 200, out);

  // Which saved hosts use which key file, by the exact expanded path.
  std::map<std::string, std::vector<std::string>> users;
  app.hold([&](App::Held& h) {
    for (const auto& host : h.store().Vault().Hosts) {
      auto resolved = h.store().Resolve(host);
      if (!resolved || resolved->Identity.KeyPath.empty()) continue;
      auto expanded = sshx::ExpandPath(resolved->Identity.KeyPath);
      users[expanded ? *expanded : resolved->Identity.KeyPath].push_back(host.Title());
    }
  });

  // In the order of the names as they are on disk; a name that is not
  // UTF-8 is listed, in its row's name and path, in its quoted form
  // (listedName), which tells it apart from every other and names that very
  // file.
  std::sort(names.begin(), names.end());
  std::vector<keyRow> rows;
  for (const auto& name : names) {
    if (notAKeyName(name)) continue;
    const std::string path = dir + "/" + name;
    auto row = readKey(path);
    if (!row) continue;
    row->name = listedName(row->name);
    row->path = listedPath(row->path);
    row->created = modificationDate(path);
    if (auto u = users.find(path); u != users.end()) row->usedBy = u->second;
    rows.push_back(std::move(*row));
  }
  out["keys"] = toJSON(rows);
  writeJSON(w, 200, out);
}

void postGenerateKey(Reply& w, Request& r) {
  generateKeyForm form;
  if (!readJSON(w, r, form)) return;
  auto path = keyPath(slug(form.label, ""));
  if (!path) return writeRefusal(w, path.error());
  const std::string comment = oneLine(form.comment.empty() ? defaultComment() : form.comment);

  sshkey::Algorithm algorithm;
  int bits = 0;
  if (form.type.empty() || form.type == "ed25519") {
    algorithm = sshkey::Algorithm::ed25519;
  } else if (form.type == "ecdsa") {
    algorithm = sshkey::Algorithm::ecdsa;
    bits = form.bits == 384 || form.bits == 521 ? static_cast<int>(form.bits) : 256;
  } else if (form.type == "rsa") {
    algorithm = sshkey::Algorithm::rsa;
    // A larger key would take minutes to make and is refused by OpenSSH.
    if (form.bits > sshkey::maxRsaBits)
      return writeRefusal(w, Refusal::invalid, "RSA keys can have at most 16384 bits.");
    bits = form.bits < 3072 ? 4096 : static_cast<int>(form.bits);
  } else {
    return writeRefusal(w, Refusal::invalid, "Unknown key type.");
  }
  auto key = sshkey::Generate(algorithm, bits);
  if (!key) return writeRefusal(w, key.error());
  auto pem = sshkey::EncodeOpenSSH(*key, comment, form.passphrase);
  if (!pem) return writeRefusal(w, pem.error());
  if (auto written = writeExact(*path, *pem, 0600); !written) return writeRefusal(w, written.error());
  const std::string line = sshkey::LineForm(key->publicBlob) + " " + comment + "\n";
  if (auto written = writeExact(*path + ".pub", line, 0644); !written) return writeRefusal(w, written.error());
  writeJSON(w, 200, json{{"path", *path}, {"public", trimmed(line)}});
}

void postImportKey(Reply& w, Request& r) {
  importKeyForm form;
  if (!readJSON(w, r, form)) return;
  std::string text = std::move(form.privateKey);
  if (!form.from.empty()) {
    const auto cannot = [&](const errs::Error& e) {
      writeRefusal(w, Refusal::invalid, "Cannot read " + form.from + ": " + e.Text());
    };
    auto from = sshx::ExpandPath(form.from);
    if (!from) return cannot(from.error());
    auto read = sysx::ReadFile(*from, maxKeyFileBytes);
    if (!read) return cannot(read.error());
    text = std::move(*read);
    if (form.label.empty()) form.label = fs::path(*from).filename().string();
  }
  if (text.empty()) return writeRefusal(w, Refusal::invalid, "Paste a private key, or give a file to read it from.");
  text = storedKeyText(text);

  const auto unreadable = [&](const errs::Error& e) {
    writeRefusal(w, Refusal::invalid, "That is not a private key this build can read: " + e.Text());
  };
  // Stored as OpenSSH reads it, whatever white space or text a paste
  // brought along.
  if (sshkey::IsOpenSSH(text)) {
    auto armoured = sshkey::Rearmour(text);
    if (!armoured) return unreadable(armoured.error());
    text = std::move(*armoured);
  }
  auto info = sshkey::ReadPrivate(text);
  if (!info) return unreadable(info.error());
  // A key that every dial refuses before it asks for the passphrase (its
  // check asks for more work than allowed, or its cipher cannot be opened)
  // is refused here too, with the passphrase or without it.
  if (info->refusal) return unreadable(*info->refusal);
  std::string blob = info->publicBlob;
  if (info->encrypted && !form.passphrase.empty()) {
    auto opened = sshkey::OpenPrivate(text, form.passphrase);
    if (!opened) {
      if (errs::Is(opened.error(), sshkey::ErrWrongPassphrase))
        return writeRefusal(w, Refusal::invalid, "The passphrase does not open that key.");
      return unreadable(opened.error());
    }
    blob = std::move(*opened);
  }

  const std::string name = slug(form.label, "");
  auto path = keyPath(name);
  if (!path) return writeRefusal(w, path.error());
  if (auto written = writeExact(*path, text, 0600); !written) return writeRefusal(w, written.error());

  std::string line = trimmed(form.publicKey);
  if (line.empty() && !blob.empty()) line = sshkey::LineForm(blob) + " " + name;
  if (!line.empty()) {
    if (auto parsed = sshkey::ParsePublicLine(line); !parsed) {
      ::unlink(path->c_str());
      return writeRefusal(w, Refusal::invalid, "That public key does not parse: " + parsed.error().Text());
    }
    if (auto written = writeExact(*path + ".pub", line + "\n", 0644); !written) {
      ::unlink(path->c_str());
      return writeRefusal(w, written.error());
    }
  }
  writeJSON(w, 200, json{{"path", *path}, {"public", line}, {"encrypted", info->encrypted}});
}

}  // namespace

KeyKind describeKey(std::string_view blob) {
  sshkey::WireReader r(blob);
  const std::string type(r.string().value_or(""));
  if (type == "ssh-ed25519") return {"Ed25519", 256};
  if (type == "ecdsa-sha2-nistp256") return {"ECDSA", 256};
  if (type == "ecdsa-sha2-nistp384") return {"ECDSA", 384};
  if (type == "ecdsa-sha2-nistp521") return {"ECDSA", 521};
  if (type == "ssh-rsa") {
    const auto e = r.string();
    const auto n = r.string();
    return {"RSA", e && n ? sshkey::MpintBits(*n) : 0};
  }
  return {type, 0};
}

std::optional<keyRow> readKey(const std::string& path) {
  auto text = sysx::ReadFile(path, maxKeyFileBytes);
  if (!text || text->find("PRIVATE KEY") == std::string::npos) return std::nullopt;
  keyRow row;
  row.name = fs::path(path).filename().string();
  row.path = path;
  auto info = sshkey::ReadPrivate(*text);
  if (!info) return std::nullopt;
  row.encrypted = info->encrypted;

  // The public half: the .pub file's when it parses, whichever key it holds.
  std::string blob;
  if (auto pub = sysx::ReadFile(path + ".pub", maxKeyFileBytes)) {
    if (auto line = sshkey::ParsePublicLine(*pub)) {
      blob = std::move(line->blob);
      row.comment = std::move(line->comment);
    }
  }
  if (blob.empty()) blob = info->publicBlob;
  if (blob.empty()) {
    row.type = "encrypted";
    return row;
  }
  row.publicKey = sshkey::LineForm(blob);
  auto kind = describeKey(blob);
  row.type = std::move(kind.type);
  row.bits = kind.bits;
  return row;
}

errs::Result<> writeExact(const std::string& path, std::string_view bytes, mode_t mode) {
  sysx::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return errs::Fail(errs::Error::FromErrno(errno, "open", path));
  // From here on a failure takes the file away again, so that no half
  // written key blocks its name.
  const auto abandon = [&](int e, std::string_view step) {
    fd.Reset();
    ::unlink(path.c_str());
    return errs::Fail(errs::Error::FromErrno(e, step, path));
  };
  if (::fchmod(fd.Get(), mode) != 0) return abandon(errno, "chmod");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.Get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon(n < 0 ? errno : EIO, "write");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.Get()) != 0) return abandon(errno, "sync");
  if (::close(fd.Release()) != 0) return abandon(errno, "close");
  return {};
}

json keyTypes() {
  return json::array({
      {{"id", "ed25519"},
       {"name", "Ed25519"},
       {"bits", {256}},
       {"note", "Fast, short, and what you should use unless something refuses it."}},
      {{"id", "ecdsa"}, {"name", "ECDSA"}, {"bits", {256, 384, 521}}, {"note", "NIST curves. Widely accepted by older servers."}},
      {{"id", "rsa"}, {"name", "RSA"}, {"bits", {3072, 4096}}, {"note", "Slow to generate, accepted everywhere."}},
  });
}

bool shadowsOpenSSHFile(std::string_view name) {
  // Every name the listing passes over, so that no key is made that it
  // would never show.
  return notAKeyName(name) || name == "rc" || name == "environment" || name == "authorized-keys" ||
         name.starts_with("known-hosts");
}

std::string storedKeyText(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
    } else if (i + 1 >= text.size() || text[i + 1] != '\n') {
      out.push_back('\n');  // a lone carriage return ends a line too
    }
  }
  out.push_back('\n');
  return out;
}

void registerKeyRoutes(Routes& routes, App& app) {
  routes.handle("GET /api/keys", [&app](Reply& w, Request&) { getKeys(app, w); });
  routes.handle("POST /api/keys", [](Reply& w, Request& r) { postGenerateKey(w, r); });
  routes.handle("POST /api/keys/import", [](Reply& w, Request& r) { postImportKey(w, r); });
}

}  // namespace gui

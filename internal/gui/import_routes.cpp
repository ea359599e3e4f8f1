// "POST /api/import": the hosts of ~/.ssh/config added to the vault.
#include <locale.h>
#include <wctype.h>

#include <unordered_map>
#include <unordered_set>

#include "errs/utf8.h"
#include "gui/app/app.h"
#include "gui/app/ids.h"
#include "gui/app/json.h"
#include "gui/features.h"
#include "gui/import.h"
#include "gui/transport/jsonio.h"
#include "sysx/files.h"

namespace gui {

namespace {

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Replaces every "%h" with the alias.
std::string expandHost(const std::string& hostName, const std::string& alias) {
  std::string out;
  for (size_t i = 0; i < hostName.size(); ++i) {
    if (hostName.compare(i, 2, "%h") == 0) {
      out += alias;
      ++i;
    } else {
      out.push_back(hostName[i]);
    }
  }
  return out;
}

}  // namespace

std::string lowerText(std::string_view text) {
  // Unicode's case mapping, from the C library's UTF-8 locale (never the
  // process's own locale); without it, A to Z only.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    const size_t n = errs::utf8::Decode(text, i, cp);
    if (n == 0) {
      out.push_back(text[i++]);
      continue;
    }
    if (utf8) {
      appendUTF8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)));
    } else {
      appendUTF8(out, cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    }
    i += n;
  }
  return out;
}

Imported importHosts(store::Store& vault, const std::vector<sshconfig::Host>& entries) {
  // What store::Store::Host finds a host by (its ID, label or address), and
  // where each identity is, kept up to date as hosts are added: the import
  // takes time in proportion to the entries and the vault, not their product.
  std::unordered_set<std::string> taken;
  for (const auto& h : vault.Vault().Hosts)
    for (const auto* name : {&h.ID, &h.Label, &h.Address})
      if (!name->empty()) taken.insert(*name);
  auto& identities = vault.Vault().Identities;
  std::unordered_map<std::string, size_t> identityAt;
  for (size_t i = 0; i < identities.size(); ++i) identityAt.try_emplace(identities[i].ID, i);

  Imported done;
  for (const auto& e : entries) {
    const std::string id = lowerText(e.Alias);
    if (auto refused = hostIDRefusal(id); !refused.empty()) {
      done.skipped.push_back({e.Alias, std::string(refused)});
      continue;
    }
    if (taken.contains(id)) continue;
    model::Host host;
    host.ID = id;
    host.Address = expandHost(e.HostName, e.Alias);
    host.Endpoint = std::vector<model::Endpoint>{{.Type = std::string(model::protocolSSH), .Port = e.Port}};
    if (!e.ProxyJump.empty()) host.Jump = lowerText(e.ProxyJump);
    if (!e.User.empty() || !e.IdentityFile.empty()) {
      model::Identity identity{.ID = "id_" + id, .Username = e.User, .KeyPath = e.IdentityFile};
      host.Identity = identity.ID;
      if (auto old = identityAt.find(identity.ID); old != identityAt.end()) {
        identities[old->second] = std::move(identity);
      } else {
        identityAt.emplace(identity.ID, identities.size());
        identities.push_back(std::move(identity));
      }
    }
    taken.insert(host.ID);
    if (!host.Address.empty()) taken.insert(host.Address);
    // No host has this ID (it would be taken): appended as AddHost would.
    vault.Hosts().push_back(std::move(host));
    ++done.added;
  }
  return done;
}

void registerImportRoutes(Routes& routes, App& app) {
  // The whole import, reading the file included, runs under the server
  // mutex; a body is ignored.
  routes.handle("POST /api/import", [&app](Reply& w, Request&) {
    app.hold([&](App::Held& h) {
      auto path = sshconfig::DefaultPath();
      if (!path) return writeRefusal(w, path.error());
      std::vector<sshconfig::Host> entries;
      // A regular file of at most 1 MiB: a FIFO or a device in its place
      // fails at once instead of holding the mutex.
      auto text = sysx::ReadFile(*path, maxConfigBytes);
      if (!text && !text.error().Is(std::errc::no_such_file_or_directory))
        return writeRefusal(w, text.error());
      if (text) {
        auto parsed = sshconfig::Parse(*text);
        // The reader names the line; the answer names the file too.
        if (parsed.err) return writeRefusal(w, errs::Errorf("{}: {}", *path, *parsed.err));
        entries = std::move(parsed.hosts);
      }
      // An import that cannot be saved leaves no trace: the vault is put
      // back as it was, stamps of the failed save included.
      model::Vault before = h.store().Vault();
      const Imported done = importHosts(h.store(), entries);
      if (done.added > 0)
        if (auto saved = h.store().Save(); !saved) {
          h.store().Vault() = std::move(before);
          return writeRefusal(w, saved.error());
        }
      writeJSON(w, 200, json{{"added", done.added}, {"state", h.state()}, {"skipped", toJSON(done.skipped)}});
    });
  });
}

}  // namespace gui

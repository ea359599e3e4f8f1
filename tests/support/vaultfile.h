// A plain vault written before the program starts: hosts for the fixture's
// sshd servers (or anything else), each with an identity of its own.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/sshd.h"

namespace testsupport {

struct VaultHost {
  std::string id;
  int port = 22;
  std::string key{};  // private key path; empty: none
  std::string label{};
  std::string address = "127.0.0.1";
  std::string jump{};  // host reference
  std::string user = "root";
  std::string startup{};                    // startup snippet reference
  std::map<std::string, std::string> env{};  // the host's environment
};

// A YAML double-quoted scalar.
inline std::string yamlQuoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Writes home/.config/quillot/vault.yaml (where the program started with that
// HOME finds it) with the hosts, each using the identity "id_<id>", followed
// by `more` (further top-level keys, e.g. "tunnels:\n- ...").
inline void WriteVault(const std::filesystem::path& home, const std::vector<VaultHost>& hosts,
                       const std::string& more = {}) {
  std::string y = "version: 1\n";
  if (!hosts.empty()) y += "hosts:\n";
  for (const auto& h : hosts) {
    y += "- id: " + yamlQuoted(h.id) + "\n  address: " + yamlQuoted(h.address) + "\n";
    if (!h.label.empty()) y += "  label: " + yamlQuoted(h.label) + "\n";
    y += "  endpoints:\n  - type: ssh\n    port: " + std::to_string(h.port) + "\n";
    y += "  identity: " + yamlQuoted("id_" + h.id) + "\n";
    if (!h.jump.empty()) y += "  jump: " + yamlQuoted(h.jump) + "\n";
    if (!h.startup.empty()) y += "  startup_snippet: " + yamlQuoted(h.startup) + "\n";
    if (!h.env.empty()) y += "  env:\n";
    for (const auto& [name, value] : h.env) y += "    " + yamlQuoted(name) + ": " + yamlQuoted(value) + "\n";
  }
  if (!hosts.empty()) y += "identities:\n";
  for (const auto& h : hosts) {
    y += "- id: " + yamlQuoted("id_" + h.id) + "\n  username: " + yamlQuoted(h.user) + "\n";
    if (!h.key.empty()) y += "  key_path: " + yamlQuoted(h.key) + "\n";
  }
  y += more;
  auto dir = home / ".config" / "quillot";
  std::filesystem::create_directories(dir);
  WriteFile(dir / "vault.yaml", y);
}

}  // namespace testsupport

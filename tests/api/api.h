// Shared pieces of the API tests: vault folders written before the program
// starts, the fixture tool for sealed vaults and secrets files, and the
// vault file read back from disk.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/model.h"
#include "support/program.h"
#include "support/sshd.h"

namespace apitest {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Program;

// The folder where the program keeps the vault of a home.
inline fs::path vaultDir(const fs::path& home) { return home / ".config" / "quillot"; }
inline fs::path vaultPath(const fs::path& home) { return vaultDir(home) / "vault.yaml"; }
inline fs::path secretsPath(const fs::path& home) { return vaultDir(home) / "secrets.age"; }

inline void writeVault(const fs::path& home, const std::string& yaml) {
  fs::create_directories(vaultDir(home));
  testsupport::WriteFile(vaultPath(home), yaml);
}

// Runs the fixture tool; its output, or nullopt when it failed.
inline std::optional<std::string> fixture(std::vector<std::string> args, const std::string& input = {}) {
  args.insert(args.begin(), API_FIXTURE);
  auto r = testsupport::RunProgram(args, {}, input);
  if (r.status != 0) return std::nullopt;
  return r.output;
}

// A sealed vault (vault.key and vault.enc) holding the YAML, and no plain file.
inline void sealVault(const fs::path& home, const std::string& passphrase, const std::string& yaml) {
  fs::create_directories(vaultDir(home));
  ASSERT_TRUE(fixture({"seal", vaultPath(home).string(), passphrase}, yaml));
}

// The sealed vault's text, opened with the passphrase.
inline std::string openSealed(const fs::path& home, const std::string& passphrase) {
  auto text = fixture({"open", vaultPath(home).string(), passphrase});
  EXPECT_TRUE(text) << "the sealed vault does not open";
  return text.value_or("");
}

// A secrets file with the given secrets.
inline void makeSecrets(const fs::path& home, const std::string& passphrase,
                        const std::map<std::string, std::string>& secrets) {
  fs::create_directories(vaultDir(home));
  std::vector<std::string> args{"secrets", secretsPath(home).string(), passphrase};
  for (const auto& [name, value] : secrets) args.push_back(name + "=" + value);
  ASSERT_TRUE(fixture(args));
}

// The secrets file's contents opened with the passphrase; nullopt when it
// does not open.
inline std::optional<std::map<std::string, std::string>> readSecrets(const fs::path& home,
                                                                     const std::string& passphrase) {
  auto text = fixture({"reveal", secretsPath(home).string(), passphrase});
  if (!text) return std::nullopt;
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at < text->size()) {
    auto nl = text->find('\n', at);
    auto line = text->substr(at, nl - at);
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    at = nl == std::string::npos ? text->size() : nl + 1;
  }
  return out;
}

// The vault file as it stands on disk.
inline model::Vault vaultOnDisk(const Program& p) {
  auto v = model::FromYAML(testsupport::ReadFile(p.VaultFile()));
  EXPECT_TRUE(v) << v.error().Text();
  return v ? *v : model::Vault{};
}

// The reply's JSON body (null when it is not JSON).
inline json bodyOf(const testsupport::HttpReply& r) {
  return json::parse(r.body, nullptr, false).is_discarded() ? json() : json::parse(r.body);
}
inline std::string errorOf(const testsupport::HttpReply& r) {
  auto b = bodyOf(r);
  return b.is_object() && b.contains("error") ? b["error"].get<std::string>() : "(no error member: " + r.body + ")";
}
inline json stateOf(const Program& p) {
  auto r = p.Call("GET", "/api/state");
  EXPECT_EQ(r.code, 200) << r.body;
  return bodyOf(r);
}

// The number of times the stand-in keychain tool was run with that command.
inline int keychainRuns(const Program& p, const std::string& command) {
  auto runs = p.KeychainRuns();
  int n = 0;
  for (auto at = runs.find("\"" + command + "\""); at != std::string::npos; at = runs.find("\"" + command + "\"", at + 1))
    ++n;
  return n;
}

// The same for the command lines that name the account.
inline int keychainRuns(const Program& p, const std::string& command, const std::string& account) {
  std::istringstream runs(p.KeychainRuns());
  int n = 0;
  for (std::string line; std::getline(runs, line);)
    if (line.find("\"" + command + "\"") != std::string::npos && line.find("\"" + account + "\"") != std::string::npos)
      ++n;
  return n;
}

}  // namespace apitest

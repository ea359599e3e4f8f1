// What the terminal tests share: the vault written before the program
// starts, the session log read back over the API, and processes looked at
// through /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/model.h"
#include "support/program.h"
#include "support/sshd.h"
#include "support/termclient.h"

namespace termtest {

using nlohmann::json;
using testsupport::TermClient;
using namespace std::chrono_literals;

// Writes the plain vault the program finds in home (before it starts).
inline void writeVault(const std::filesystem::path& home, model::Vault v) {
  v.Version = 1;
  auto text = model::ToYAML(v);
  if (!text) throw std::runtime_error(text.error().Text());
  std::filesystem::create_directories(home / ".config" / "quillot");
  testsupport::WriteFile(home / ".config" / "quillot" / "vault.yaml", *text);
}

inline model::Host host(std::string id, std::string address, int64_t port = 0, std::string identity = {},
                        std::string jump = {}) {
  model::Host h;
  h.ID = std::move(id);
  h.Address = std::move(address);
  if (port != 0) h.Endpoint = std::vector<model::Endpoint>{{std::string(model::protocolSSH), port, {}}};
  h.Identity = std::move(identity);
  h.Jump = std::move(jump);
  return h;
}

inline model::Identity identity(std::string id, std::string user, std::string key = {}) {
  model::Identity i;
  i.ID = std::move(id);
  i.Name = i.ID;
  i.Username = std::move(user);
  i.KeyPath = std::move(key);
  return i;
}

// The session log's rows (newest first).
inline json sessions(const testsupport::Program& p) {
  auto r = p.Call("GET", "/api/sessions");
  EXPECT_EQ(r.code, 200) << r.body;
  return json::parse(r.body);
}

// Waits until the newest session has the status (the "close" record is
// written when the handler ends, a moment after the socket closes).
inline json waitStatus(const testsupport::Program& p, const std::string& status) {
  json rows;
  for (int i = 0; i < 200; ++i) {
    rows = sessions(p);
    if (!rows.empty() && rows[0]["status"] == status) break;
    std::this_thread::sleep_for(50ms);
  }
  return rows;
}

// The number after `tag` in the terminal output ("pid:1234").
inline pid_t numberAfter(const std::string& out, const std::string& tag) {
  auto at = out.rfind(tag);
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::stol(out.substr(at + tag.size())));
}

}  // namespace termtest

// What the terminal tests share: the vault written before the program
// starts, the session log read back over the API, a stand-in for mosh, and
// processes looked at through /proc.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// A stand-in for mosh, first on PATH: records how it was run (arguments,
// environment, terminal size) and then acts as a tiny session that echoes one
// line and exits (or, when the file "sleep-raw" is beside it, reads nothing
// on a raw terminal for as many seconds as the file says, then exits); its
// version command works, fails or hangs as the file "version-mode" beside it
// says.
inline constexpr const char* moshStandIn = R"SH(#!/bin/sh
# A stand-in for mosh: records how it was run, then echoes one line.
d="$(dirname "$0")"
if [ "$1" = "--version" ]; then
  case "$(cat "$d/version-mode" 2>/dev/null)" in
    fail) echo "mosh: cannot tell"; exit 1 ;;
    hang) sleep 300 & echo $! > "$d/version-sleep"; wait; exit 0 ;;
    *) printf '  mosh 9.9.9 [fake]  \nCopyright 2024\n'; exit 0 ;;
  esac
fi
printf '%s\0' "$@" > "$d/args.tmp"
env > "$d/env"
stty size > "$d/size"
mv "$d/args.tmp" "$d/args"
echo "fake-mosh-up"
if [ -e "$d/sleep-raw" ]; then
  stty raw -echo
  echo "fake-mosh-asleep"
  exec sleep "$(cat "$d/sleep-raw")"
fi
read line
echo "fake-mosh-got:$line"
)SH";

// The open descriptors of a process, each as "number -> what it is".
inline std::vector<std::string> openFds(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code gone;
    auto target = std::filesystem::read_symlink(e.path(), gone);
    out.push_back(e.path().filename().string() + " -> " + target.string());
  }
  return out;
}

// A file of /proc, read whole; empty when it is gone (its process ended).
inline std::string readProc(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The fields of /proc/PID/stat after the command's name (which may hold
// anything), from the state (field 3) on.
inline std::vector<std::string> statFields(const std::string& pid) {
  std::string stat = readProc("/proc/" + pid + "/stat");
  std::vector<std::string> out;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string field; rest >> field;) out.push_back(field);
  return out;
}

// The children of a process that exist, zombies included.
inline std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto fields = statFields(name);
    if (fields.size() > 1 && fields[1] == std::to_string(pid)) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The CPU time a process has used so far, user and system, in clock ticks.
inline long cpuTicks(pid_t pid) {
  auto fields = statFields(std::to_string(pid));
  if (fields.size() < 13) return -1;
  return std::stol(fields[11]) + std::stol(fields[12]);  // utime (14) and stime (15)
}

// The share of one CPU a process uses over the next second.
inline double cpuShare(pid_t pid) {
  long before = cpuTicks(pid);
  std::this_thread::sleep_for(1s);
  return double(cpuTicks(pid) - before) / double(::sysconf(_SC_CLK_TCK));
}

// Waits until the process has as many descriptors open as baseline lists
// (descriptors close a moment after a session ends); returns the last look.
inline std::vector<std::string> fdsBackTo(pid_t pid, std::size_t count) {
  std::vector<std::string> now;
  for (int i = 0; i < 500; ++i) {
    now = openFds(pid);
    if (now.size() <= count) break;
    std::this_thread::sleep_for(20ms);
  }
  return now;
}

}  // namespace termtest

// "GET /api/state" of `quillot-app -serve` on vaults of 1,000 to 10,000
// hosts, each host in a group three deep (leaf, middle, top; ten hosts to a
// leaf, ten leaves to a middle group, ten middle groups to a top group), half
// of them with an identity of their own, the rest inheriting the top group's,
// every fifth one reached through a jump host. Prints the median time of one
// request (over a kept-alive loopback connection, the whole reply read) and
// how it grows with the number of hosts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The vault document of n hosts.
std::string vaultOf(int n) {
  int leaves = std::max(1, n / 10), middles = std::max(1, leaves / 10), tops = std::max(1, middles / 10);
  std::string y = "version: 1\nui:\n  theme: dark\ngroups:\n";
  for (int t = 0; t < tops; ++t)
    y += fmt::format("  - id: top-{0}\n    name: Top {0}\n    identity: ops-{0}\n    env:\n      TEAM: t{0}\n", t);
  for (int m = 0; m < middles; ++m)
    y += fmt::format("  - id: mid-{0}\n    name: Middle {0}\n    parent: top-{1}\n", m, m % tops);
  for (int l = 0; l < leaves; ++l)
    y += fmt::format("  - id: leaf-{0}\n    name: Leaf {0}\n    parent: mid-{1}\n", l, l % middles);
  y += "hosts:\n";
  for (int h = 0; h < n; ++h) {
    y += fmt::format("  - id: host-{0}\n    address: 10.{1}.{2}.{3}\n    label: Host {0}\n    group: leaf-{4}\n"
                     "    tags:\n      - prod\n      - rack{5}\n    endpoints:\n      - type: ssh\n        port: {6}\n",
                     h, h / 65536 % 256, h / 256 % 256, h % 256, h / 10 % leaves, h % 40, 2200 + h % 100);
    if (h % 2 == 0) y += fmt::format("    identity: id_host-{}\n", h);
    if (h % 5 == 1) y += fmt::format("    jump: host-{}\n", h - 1);
  }
  y += "identities:\n";
  for (int t = 0; t < tops; ++t)
    y += fmt::format("  - id: ops-{0}\n    name: Ops {0}\n    username: ops\n    password_ref: pw_ops-{0}\n", t);
  for (int h = 0; h < n; h += 2)
    y += fmt::format("  - id: id_host-{0}\n    username: user{0}\n    key_path: ~/.ssh/id_{0}\n", h);
  y += "snippets:\n  - id: uptime\n    name: Uptime\n    command: uptime\n";
  y += "tunnels:\n  - id: web-8080\n    host: host-1\n    kind: local\n    local_port: 8080\n"
       "    remote_host: localhost\n    remote_port: 80\n";
  return y;
}

struct Program {
  pid_t pid = -1;
  int port = 0;
  std::string token;
};

Program start(const fs::path& home) {
  auto env = bench::programEnv(home, {"PATH=/usr/bin:/bin"});  // no keychain tool
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args{const_cast<char*>(QUILLOT_APP), const_cast<char*>("-serve"), nullptr};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  Program p;
  int rc = posix_spawn(&p.pid, QUILLOT_APP, &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    p.pid = -1;
    return p;
  }
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    pollfd pf{fds[0], POLLIN, 0};
    if (poll(&pf, 1, 60000) <= 0 || read(fds[0], &c, 1) != 1) break;
    line += c;
  }
  close(fds[0]);
  // http://127.0.0.1:PORT/?t=TOKEN
  auto colon = line.rfind(':', line.find("/?t="));
  auto q = line.find("/?t=");
  if (colon == std::string::npos || q == std::string::npos) return p;
  p.port = std::atoi(line.substr(colon + 1, q - colon - 1).c_str());
  p.token = line.substr(q + 4, line.find('\n') - q - 4);
  return p;
}

void stop(Program& p) {
  if (p.pid > 0) {
    kill(p.pid, SIGTERM);
    waitpid(p.pid, nullptr, 0);
  }
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One GET of the state document; the size of the body, or -1.
long getState(int fd, const std::string& token) {
  std::string req = "GET /api/state HTTP/1.1\r\nHost: bench\r\nX-Quillot-Token: " + token + "\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return -1;
  std::string buf;
  char chunk[1 << 16];
  std::size_t headEnd = std::string::npos;
  long length = -1;
  while (true) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return -1;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (headEnd == std::string::npos) {
      headEnd = buf.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      if (buf.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
      std::string head = buf.substr(0, headEnd);
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto at = head.find("content-length:");
      if (at == std::string::npos) return -1;
      length = std::atol(head.c_str() + at + 15);
    }
    if (buf.size() >= headEnd + 4 + static_cast<std::size_t>(length)) return length;
  }
}

struct Figure {
  double ms = -1;
  long bytes = -1;
};

Figure measure(int hosts, int runs) {
  auto home = fs::temp_directory_path() / fmt::format("bench-state-{}-{}", getpid(), hosts);
  fs::create_directories(home / ".config" / "quillot");
  std::ofstream(home / ".config" / "quillot" / "vault.yaml") << vaultOf(hosts);
  Figure f;
  auto p = start(home);
  int fd = p.port > 0 ? connectTo(p.port) : -1;
  if (fd >= 0) {
    getState(fd, p.token);  // warm up
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      f.bytes = getState(fd, p.token);
      if (f.bytes < 0) break;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (!ms.empty()) {
      std::sort(ms.begin(), ms.end());
      f.ms = ms[ms.size() / 2];
    }
    close(fd);
  }
  stop(p);
  fs::remove_all(home);
  return f;
}

}  // namespace

int main() {
#ifndef QUILLOT_APP
  std::puts("bench_state: quillot-app is not built; nothing to measure");
  return 0;
#else
  const int sizes[] = {1000, 2000, 5000, 10000};
  std::vector<Figure> figures;
  fmt::print("{:>8}{:>14}{:>14}{:>18}{:>16}\n", "hosts", "reply (KiB)", "median (ms)", "ms per 1000 hosts",
             "vs 1000 hosts");
  for (int n : sizes) {
    auto f = measure(n, 21);
    figures.push_back(f);
    if (f.ms < 0) {
      fmt::print("{:>8}  failed\n", n);
      continue;
    }
    fmt::print("{:>8}{:>14.0f}{:>14.2f}{:>18.2f}{:>15.1f}x\n", n, static_cast<double>(f.bytes) / 1024.0, f.ms,
               f.ms * 1000.0 / n, f.ms / figures.front().ms);
  }
  const auto& last = figures.back();
  // Linear: ten times the hosts costs at most fifteen times the time.
  bool linear = figures.front().ms > 0 && last.ms > 0 && last.ms / figures.front().ms < 15;
  fmt::print("goals: under 50 ms at 10,000 hosts ({}), linear growth ({})\n",
             last.ms >= 0 && last.ms < 50 ? "met" : "missed", linear ? "met" : "missed");
  return 0;
#endif
}

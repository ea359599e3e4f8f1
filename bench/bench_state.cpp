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

#include "bench_program.h"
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

struct Figure {
  double ms = -1;
  long bytes = -1;
};

Figure measure(int hosts, int runs) {
  auto home = fs::temp_directory_path() / fmt::format("bench-state-{}-{}", getpid(), hosts);
  fs::create_directories(home / ".config" / "quillot");
  std::ofstream(home / ".config" / "quillot" / "vault.yaml") << vaultOf(hosts);
  Figure f;
  auto p = bench::start(home);
  int fd = p.port > 0 ? bench::connectTo(p.port) : -1;
  if (fd >= 0) {
    if (runs > 1) bench::getState(fd, p.token);  // warm up
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      f.bytes = bench::getState(fd, p.token);
      if (f.bytes < 0) break;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (!ms.empty()) {
      std::sort(ms.begin(), ms.end());
      f.ms = ms[ms.size() / 2];
    }
    close(fd);
  }
  bench::stop(p);
  fs::remove_all(home);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::smoke(argc, argv);
#ifndef QUILLOT_APP
  std::puts("bench_state: quillot-app is not built; nothing to measure");
  return 0;
#else
  std::vector<int> sizes = {1000, 2000, 5000, 10000};
  if (smoke) sizes.resize(1);
  std::vector<Figure> figures;
  fmt::print("{:>8}{:>14}{:>14}{:>18}{:>16}\n", "hosts", "reply (KiB)", "median (ms)", "ms per 1000 hosts",
             "vs 1000 hosts");
  for (int n : sizes) {
    auto f = measure(n, smoke ? 1 : 21);
    figures.push_back(f);
    if (f.ms < 0) {
      fmt::print("{:>8}  failed\n", n);
      continue;
    }
    fmt::print("{:>8}{:>14.0f}{:>14.2f}{:>18.2f}{:>15.1f}x\n", n, static_cast<double>(f.bytes) / 1024.0, f.ms,
               f.ms * 1000.0 / n, f.ms / figures.front().ms);
  }
  const bool failed = std::any_of(figures.begin(), figures.end(), [](const Figure& f) { return f.ms < 0; });
  if (smoke) return failed ? 1 : 0;
  const auto& last = figures.back();
  // Linear: ten times the hosts costs at most fifteen times the time.
  bool linear = figures.front().ms > 0 && last.ms > 0 && last.ms / figures.front().ms < 15;
  fmt::print("goals: under 50 ms at 10,000 hosts ({}), linear growth ({})\n",
             last.ms >= 0 && last.ms < 50 ? "met" : "missed", linear ? "met" : "missed");
  return failed ? 1 : 0;
#endif
}

// One command on many hosts: `uptime` on 48 host entries spread over several
// loopback sshd servers, 8 at a time, through the runner (dial, run, close per
// host, as a snippet run does) and through parallel-ssh with the same key and
// known_hosts. Prints both wall times and their ratio (ours / parallel-ssh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runner/runner.h"
#include "sshx/shell.h"
#include "sshx/sshx.h"
#include "support/sshd.h"

namespace {

namespace ts = testsupport;
using Clock = std::chrono::steady_clock;

constexpr int kServers = 6;
constexpr int kEntries = 48;
constexpr int kParallel = 8;
constexpr int kRounds = 5;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  ts::TempHome home;
  ts::KeyPair key = ts::KeyPair::Make(home.ssh_dir() / "id_ed25519");
  std::vector<std::unique_ptr<ts::Sshd>> servers;
  for (int i = 0; i < kServers; ++i) {
    servers.push_back(std::make_unique<ts::Sshd>(ts::SshdOptions{.authorized = {key.public_line},
                                                                 .extra = {"MaxStartups 100", "MaxSessions 100"}}));
    home.TrustHost(*servers.back());
  }

  std::vector<std::string> hosts;
  for (int i = 0; i < kEntries; ++i) hosts.push_back(fmt::format("h{:02d}", i));

  runner::Exec exec = [&](const runner::Context& ctx, const std::string& host, const std::string& cmd) {
    const int n = std::stoi(host.substr(1));
    sshx::Target t;
    t.Address = "127.0.0.1";
    t.Port = servers[n % kServers]->port();
    t.Username = "root";
    t.KeyPath = key.private_path.string();
    auto c = sshx::Dial(t);
    if (!c) return runner::Output{"", c.error()};
    auto r = sshx::Run(**c, cmd, ctx.Token());
    (*c)->Close();
    return runner::Output{std::move(r.output), std::move(r.error)};
  };

  auto ours = [&]() -> double {
    const auto t0 = Clock::now();
    auto got = runner::Collect(*runner::Run(runner::Context::Background(), exec, hosts, "uptime",
                                            {.Parallel = kParallel}),
                               hosts);
    const double s = seconds(Clock::now() - t0);
    if (got.size() != hosts.size()) {
      fmt::print(stderr, "runner: {} results for {} hosts\n", got.size(), hosts.size());
      std::exit(1);
    }
    for (const auto& r : got) {
      if (r.Err || r.Output.find("load average") == std::string::npos) {
        fmt::print(stderr, "runner: {} failed: {}\n", r.HostID, r.Err ? r.Err->text() : r.Output);
        std::exit(1);
      }
    }
    return s;
  };

  std::vector<std::string> pssh = {"parallel-ssh",
                                   "-p",
                                   std::to_string(kParallel),
                                   "-t",
                                   "60",
                                   "-l",
                                   "root",
                                   "-O",
                                   "UserKnownHostsFile=" + home.known_hosts().string(),
                                   "-O",
                                   "StrictHostKeyChecking=yes",
                                   "-O",
                                   "IdentityFile=" + key.private_path.string(),
                                   "-O",
                                   "IdentitiesOnly=yes",
                                   "-O",
                                   "BatchMode=yes",
                                   "-O",
                                   "ControlMaster=no",
                                   "-O",
                                   "ControlPath=none",
                                   "-x",
                                   "-F /dev/null"};
  for (int i = 0; i < kEntries; ++i) {
    pssh.push_back("-H");
    pssh.push_back(fmt::format("127.0.0.1:{}", servers[i % kServers]->port()));
  }
  pssh.push_back("uptime");
  auto theirs = [&]() -> double {
    const auto t0 = Clock::now();
    ts::ProcResult r = ts::RunProgram(pssh);
    const double s = seconds(Clock::now() - t0);
    size_t ok = 0;
    for (size_t p = r.output.find("[SUCCESS]"); p != std::string::npos; p = r.output.find("[SUCCESS]", p + 1)) ++ok;
    if (r.status != 0 || ok != static_cast<size_t>(kEntries)) {
      fmt::print(stderr, "parallel-ssh: status {}, {} successes\n{}\n", r.status, ok, r.output);
      std::exit(1);
    }
    return s;
  };

  // One warm-up each, then alternating rounds.
  ours();
  theirs();
  std::vector<double> a, b;
  for (int i = 0; i < kRounds; ++i) {
    a.push_back(ours());
    b.push_back(theirs());
  }
  const double ma = median(a), mb = median(b);
  fmt::print("uptime on {} host entries over {} sshd servers, {} at a time (median of {} rounds)\n", kEntries, kServers,
             kParallel, kRounds);
  fmt::print("  runner:       {:.3f} s\n", ma);
  fmt::print("  parallel-ssh: {:.3f} s\n", mb);
  fmt::print("  ratio runner/parallel-ssh: {:.2f} (goal: 1.00 or less)\n", ma / mb);
  return 0;
}

// One command on many hosts: `uptime` on 48 host entries spread over several
// loopback sshd servers, 8 at a time, through the runner (dial, run, close per
// host, as a snippet run does) and through parallel-ssh with the same key and
// known_hosts. Prints both wall times and their ratio (ours / parallel-ssh).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "manyhosts.h"
#include "runner/runner.h"
#include "sshx/shell.h"
#include "sshx/sshx.h"

namespace {

int servers = 6;
int entryCount = 48;
constexpr int parallel = 8;

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::smoke(argc, argv);
  if (smoke) {
    servers = 2;
    entryCount = 8;
  }
  bench::Fleet fleet(servers);

  std::vector<std::string> hosts;
  for (int i = 0; i < entryCount; ++i) hosts.push_back(fmt::format("h{:02d}", i));

  runner::Exec exec = [&](const runner::Context& ctx, const std::string& host, const std::string& cmd) {
    const int n = std::stoi(host.substr(1));
    sshx::Target t;
    t.Address = "127.0.0.1";
    t.Port = fleet.port(n);
    t.Username = "root";
    t.KeyPath = fleet.key.privatePath.string();
    auto c = sshx::Dial(t);
    if (!c) return runner::Output{"", c.error()};
    auto r = sshx::Run(**c, cmd, ctx.Token());
    (*c)->Close();
    return runner::Output{std::move(r.output), std::move(r.error)};
  };

  auto ours = [&]() -> double {
    const auto t0 = bench::Clock::now();
    auto got = runner::Collect(*runner::Run(runner::Context::Background(), exec, hosts, "uptime",
                                            {.Parallel = parallel}),
                               hosts);
    const double s = bench::seconds(bench::Clock::now() - t0);
    if (got.size() != hosts.size()) {
      fmt::print(stderr, "runner: {} results for {} hosts\n", got.size(), hosts.size());
      std::exit(1);
    }
    for (const auto& r : got) {
      if (r.Err || r.Output.find("load average") == std::string::npos) {
        fmt::print(stderr, "runner: {} failed: {}\n", r.HostID, r.Err ? r.Err->Text() : r.Output);
        std::exit(1);
      }
    }
    return s;
  };

  const auto pssh = fleet.pssh(entryCount, parallel, "uptime");
  bench::compare(fmt::format("uptime on {} host entries over {} sshd servers, {} at a time", entryCount, servers,
                             parallel),
                 "runner", ours, [&] { return bench::timePssh(pssh, entryCount); }, smoke);
  return 0;
}

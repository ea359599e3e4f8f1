// Time from dial to an authenticated session that has run `true`, against
// OpenSSH's own client on the same loopback sshd, run side by side.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "bench_support.h"
#include "sshx/shell.h"
#include "sshx/sshx.h"
#include "support/sshd.h"

namespace ts = testsupport;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const bool smoke = bench::smoke(argc, argv);
  // One round in a smoke run; otherwise the number given as the first argument, or 20 when there
  // is none.
  const int rounds = smoke ? 1 : argc > 1 ? std::atoi(argv[1]) : 20;
  ts::TempHome home;
  auto key = ts::KeyPair::Make(home.SshDir() / "id_ed25519");
  ts::Sshd sshd({.authorized = {key.publicLine}});
  // The server's key goes into the home's known_hosts, which both clients then check strictly.
  home.TrustHost(sshd);

  sshx::Target t;
  t.Address = "127.0.0.1";
  t.Port = sshd.Port();
  t.Username = "root";
  t.KeyPath = key.privatePath.string();

  // -F /dev/null keeps any user configuration out, and BatchMode stops ssh from prompting, so a
  // problem ends the round with an error instead of waiting.
  const std::vector<std::string> ssh = {"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                                        "UserKnownHostsFile=" + home.KnownHosts().string(), "-o",
                                        "StrictHostKeyChecking=yes", "-i", key.privatePath.string(), "-p",
                                        std::to_string(sshd.Port()), "root@127.0.0.1", "true"};
  Clock::duration ours{}, theirs{};
  // Each round times our client and then ssh, so both meet the same state of the machine. Each
  // time covers the whole dial, the run of true, and the close or exit.
  for (int i = 0; i < rounds; ++i) {
    auto a = Clock::now();
    auto c = sshx::Dial(t);
    if (!c) {
      fmt::print(stderr, "dial: {}\n", c.error().Text());
      return 1;
    }
    auto r = sshx::Run(**c, "true");
    if (r.error) {
      fmt::print(stderr, "run: {}\n", r.error->Text());
      return 1;
    }
    (*c)->Close();
    ours += Clock::now() - a;

    auto b = Clock::now();
    auto p = ts::RunProgram(ssh);
    if (p.status != 0) {
      fmt::print(stderr, "ssh: {}\n", p.output);
      return 1;
    }
    theirs += Clock::now() - b;
  }
  // Turns a summed duration into the average milliseconds per round.
  auto ms = [&](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / rounds; };
  fmt::print("dial+true: gavelin {:.1f} ms, openssh {:.1f} ms, ratio {:.2f}{}\n", ms(ours), ms(theirs),
             ms(ours) / ms(theirs), smoke ? "" : " (goal <= 1.00)");
  return 0;
}

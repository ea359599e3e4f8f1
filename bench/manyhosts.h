// What the benchmarks of one command on many hosts share: the loopback sshd
// servers, parallel-ssh run against them, and the side-by-side timing.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "support/sshd.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// A home with a key, and `servers` loopback sshd servers that accept it and
// that the home trusts; host entry i goes to server i % servers.
struct Fleet {
  testsupport::TempHome home;
  testsupport::KeyPair key = testsupport::KeyPair::Make(home.SshDir() / "id_ed25519");
  std::vector<std::unique_ptr<testsupport::Sshd>> servers;

  explicit Fleet(int n) {
    for (int i = 0; i < n; ++i) {
      servers.push_back(std::make_unique<testsupport::Sshd>(
          testsupport::SshdOptions{.authorized = {key.publicLine}, .extra = {"MaxStartups 100", "MaxSessions 100"}}));
      home.TrustHost(*servers.back());
    }
  }
  int port(int entry) const { return servers[static_cast<size_t>(entry) % servers.size()]->Port(); }

  // parallel-ssh of command as root on `entries` host entries, `parallel` at
  // a time, with this key and known_hosts and nothing from the user's
  // configuration.
  std::vector<std::string> pssh(int entries, int parallel, const std::string& command) const {
    std::vector<std::string> argv = {"parallel-ssh", "-p", std::to_string(parallel), "-t", "60", "-l", "root",
                                     "-O", "UserKnownHostsFile=" + home.KnownHosts().string(),
                                     "-O", "StrictHostKeyChecking=yes",
                                     "-O", "IdentityFile=" + key.privatePath.string(),
                                     "-O", "IdentitiesOnly=yes", "-O", "BatchMode=yes",
                                     "-O", "ControlMaster=no", "-O", "ControlPath=none", "-x", "-F /dev/null"};
    for (int i = 0; i < entries; ++i) {
      argv.push_back("-H");
      argv.push_back(fmt::format("127.0.0.1:{}", port(i)));
    }
    argv.push_back(command);
    return argv;
  }
};

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs parallel-ssh and answers its wall time; exits unless every host
// succeeded.
inline double timePssh(const std::vector<std::string>& argv, size_t hosts) {
  const auto t0 = Clock::now();
  testsupport::ProcResult r = testsupport::RunProgram(argv);
  const double s = seconds(Clock::now() - t0);
  size_t ok = 0;
  for (size_t p = r.output.find("[SUCCESS]"); p != std::string::npos; p = r.output.find("[SUCCESS]", p + 1)) ++ok;
  if (r.status != 0 || ok != hosts) {
    fmt::print(stderr, "parallel-ssh: status {}, {} successes\n{}\n", r.status, ok, r.output);
    std::exit(1);
  }
  return s;
}

// One warm-up each, then alternating rounds; prints the medians and their
// ratio (ours / parallel-ssh). A smoke run has one round and no warm-up.
inline void compare(const std::string& title, const std::string& ourName, const std::function<double()>& ours,
                    const std::function<double()>& theirs, bool smoke = false) {
  const int rounds = smoke ? 1 : 5;
  if (!smoke) {
    ours();
    theirs();
  }
  std::vector<double> a, b;
  for (int i = 0; i < rounds; ++i) {
    a.push_back(ours());
    b.push_back(theirs());
  }
  const double ma = median(a), mb = median(b);
  fmt::print("{} (median of {} rounds)\n", title, rounds);
  fmt::print("  {:<13} {:.3f} s\n", ourName + ":", ma);
  fmt::print("  {:<13} {:.3f} s\n", "parallel-ssh:", mb);
  fmt::print("  ratio {}/parallel-ssh: {:.2f}{}\n", ourName, ma / mb, smoke ? "" : " (goal: 1.00 or less)");
}

}  // namespace bench

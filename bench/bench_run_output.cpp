// The program's memory against the size of a run's output: "POST /api/run"
// of a command that prints 1 MiB, 100 MiB and 1 GiB on one host of a loopback
// sshd, with the program's peak resident memory during the run (its growth
// over what it held before), beside OpenSSH's own `ssh host cmd > /dev/null`
// doing the same, its peak resident memory read when it ends. A run keeps a
// bounded start and end of the output, so the program's figure should stay
// flat as the output grows, as ssh's does.
//
//   bench_run_output            each size, median of 3 rounds
//   bench_run_output --smoke    the smallest size once; exits non-zero when
//                               the run or ssh failed
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "support/program.h"
#include "support/sshd.h"
#include "support/vaultfile.h"

extern char** environ;

namespace {

namespace ts = testsupport;

// A field of /proc/<pid>/status in KiB; -1 when unknown.
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// Sets the process's peak resident memory (VmHWM) back to what it holds now.
bool resetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

std::string command(uint64_t bytes) { return fmt::format("yes | head -c {}", bytes); }

struct Figure {
  double mib = -1;  // memory in MiB
  double seconds = 0;
  bool ok = false;
};

// One run through the program: the growth of its peak resident memory over
// what it held before the run.
Figure ours(const ts::Program& p, uint64_t bytes) {
  Figure f;
  const long before = statusKiB(p.Pid(), "VmRSS");
  if (before < 0 || !resetPeak(p.Pid())) {
    fmt::print(stderr, "cannot read or reset the program's memory figures\n");
    return f;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto r = p.Call("POST", "/api/run", nlohmann::json{{"command", command(bytes)}, {"hosts", {"a"}}}.dump());
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long peak = statusKiB(p.Pid(), "VmHWM");
  f.mib = static_cast<double>(peak - before) / 1024;
  auto rows = r.code == 200 ? nlohmann::json::parse(r.body)["results"] : nlohmann::json::array();
  if (rows.size() != 1 || rows[0].contains("error")) {
    fmt::print(stderr, "POST /api/run: status {}\n{}\n", r.code, r.body.substr(0, 500));
    return f;
  }
  const auto& row = rows[0];
  const uint64_t seen = row["output"].get<std::string>().size() + row.value("left_out", uint64_t{0}) +
                        row.value("output_end", std::string()).size();
  if (seen != bytes) {
    fmt::print(stderr, "POST /api/run: {} bytes accounted for of {}\n", seen, bytes);
    return f;
  }
  f.ok = true;
  return f;
}

// One `ssh host cmd > /dev/null`: its own peak resident memory.
Figure theirs(const ts::TempHome& home, const ts::KeyPair& key, const ts::Sshd& sshd, uint64_t bytes) {
  Figure f;
  std::vector<std::string> argv = {"ssh", "-F", "/dev/null", "-p", std::to_string(sshd.Port()),
                                   "-o", "UserKnownHostsFile=" + home.KnownHosts().string(),
                                   "-o", "StrictHostKeyChecking=yes", "-o", "IdentityFile=" + key.privatePath.string(),
                                   "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "root@127.0.0.1", command(bytes)};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const auto t0 = std::chrono::steady_clock::now();
  int rc = posix_spawnp(&pid, "ssh", &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    fmt::print(stderr, "ssh: cannot start it\n");
    return f;
  }
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.mib = static_cast<double>(ru.ru_maxrss) / 1024;
  f.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  if (!f.ok) fmt::print(stderr, "ssh: exit status {}\n", st);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::smoke(argc, argv);
  const std::vector<uint64_t> sizes =
      smoke ? std::vector<uint64_t>{1ull << 20} : std::vector<uint64_t>{1ull << 20, 100ull << 20, 1ull << 30};
  const int rounds = smoke ? 1 : 3;

  ts::TempHome home;
  ts::KeyPair key = ts::KeyPair::Make(home.SshDir() / "id_ed25519");
  ts::Sshd sshd{{.authorized = {key.publicLine}}};
  home.TrustHost(sshd);
  ts::WriteVault(home.Dir(), {{.id = "a", .port = sshd.Port(), .key = key.privatePath.string()}});
  ts::Program program(QUILLOT_APP, home.Dir());
  // Warm: the program's first run sets up what every run uses.
  if (!ours(program, 1024).ok) return 1;

  fmt::print("Peak memory of a run against the size of its output, one host of a loopback sshd ({})\n",
             smoke ? "one round" : fmt::format("median of {} rounds", rounds));
  fmt::print("  {:>10}  {:>22}  {:>14}  {:>10}\n", "output", "quillot-app (growth)", "ssh (peak)", "ratio");
  for (uint64_t bytes : sizes) {
    std::vector<double> a, b, as, bs;
    for (int i = 0; i < rounds; ++i) {
      auto o = ours(program, bytes);
      auto t = theirs(home, key, sshd, bytes);
      if (!o.ok || !t.ok) return 1;
      a.push_back(o.mib);
      b.push_back(t.mib);
      as.push_back(o.seconds);
      bs.push_back(t.seconds);
    }
    const double ma = bench::median(a), mb = bench::median(b);
    fmt::print("  {:>6} MiB  {:>12.1f} MiB {:>5.2f} s  {:>7.1f} MiB {:>4.2f} s  {:>10.2f}\n", bytes >> 20, ma,
               bench::median(as), mb, bench::median(bs), ma / mb);
  }
  fmt::print("  ratio: quillot-app's growth / ssh's peak (goal: flat as the output grows)\n");
  return 0;
}

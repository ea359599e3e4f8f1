// Start-up of `quillot-app -serve`: the time from starting the process to
// its URL line on standard output, and the resident memory of the idle
// server, beside the same figures for Python's http.server started the same
// way (a minimal loopback HTTP server).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// ms stays -1 when no line came; rssKiB holds whatever bench::rssKiB returned.
struct Sample {
  double ms = -1;  // to the first line
  long rssKiB = -1;
};

// Starts argv with the given environment, stdout on a pipe and stderr dropped, and times the first
// newline on that pipe. The clock starts just before the spawn, so creating the process counts.
Sample startOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid;
  auto t0 = Clock::now();
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // Closing our write end lets read return 0 if the child exits without a line.
  close(fds[1]);
  Sample s;
  if (rc != 0) {
    close(fds[0]);
    return s;
  }
  std::string buf;
  while (buf.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    // Waits up to 20 seconds for each chunk; a timeout, end of file or error stops the wait and
    // records no time.
    if (poll(&p, 1, 20000) <= 0) break;
    char c[512];
    ssize_t n = read(fds[0], c, sizeof c);
    if (n <= 0) break;
    buf.append(c, static_cast<std::size_t>(n));
  }
  if (buf.find('\n') != std::string::npos)
    s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // Half a second after the line, with no requests made, the resident memory counts as the idle
  // figure. It is read even when no line came.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // idle
  s.rssKiB = bench::rssKiB(pid);
  // SIGKILL, then waitpid to reap the child before the next start.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  return s;
}

struct Figures {
  double ms;
  double rssMiB;
};

Figures measure(const std::vector<std::string>& argv, const std::vector<std::string>& env, int runs) {
  std::vector<double> ms, rss;
  for (int i = 0; i < runs; ++i) {
    auto s = startOnce(argv, env);
    // Only non-negative samples enter each median, so a failed start drops out instead of pulling
    // a median toward -1. The two medians may therefore rest on different counts.
    if (s.ms >= 0) ms.push_back(s.ms);
    if (s.rssKiB >= 0) rss.push_back(static_cast<double>(s.rssKiB) / 1024.0);
  }
  return {bench::median(ms), bench::median(rss)};
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::smoke(argc, argv);
#ifndef QUILLOT_APP
  std::puts("bench_startup: quillot-app is not built; nothing to measure");
  return 0;
#else
  auto home = std::filesystem::temp_directory_path() / fmt::format("bench-startup-{}", getpid());
  std::filesystem::create_directories(home);
  auto env = bench::programEnv(home);

  const int runs = smoke ? 1 : 15;
  auto ours = measure({QUILLOT_APP, "-serve"}, env, runs);
  // Port 0 lets the system pick a free port. -u makes Python's output unbuffered, so its first
  // line reaches the pipe when printed rather than at exit.
  auto peer = measure({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", home.string()},
                      env, runs);
  std::filesystem::remove_all(home);

  fmt::print("{:<28}{:>14}{:>16}\n", "", "to URL (ms)", "idle RSS (MiB)");
  fmt::print("{:<28}{:>14.1f}{:>16.1f}\n", "quillot-app -serve", ours.ms, ours.rssMiB);
  fmt::print("{:<28}{:>14.1f}{:>16.1f}\n", "python3 -m http.server", peer.ms, peer.rssMiB);
  fmt::print("{:<28}{:>14.2f}{:>16.2f}\n", "ratio (ours / peer)", ours.ms / peer.ms, ours.rssMiB / peer.rssMiB);
  // The table and ratios print first; a missing figure for the program still fails the run
  // afterwards.
  if (ours.ms < 0 || ours.rssMiB < 0) {
    std::puts("bench_startup: the program printed no URL");
    return 1;
  }
  if (!smoke)
    fmt::print("goals: under 50 ms to the URL ({}), under 30 MiB resident ({})\n", ours.ms < 50 ? "met" : "missed",
               ours.rssMiB < 30 ? "met" : "missed");
  return 0;
#endif
}

// What the benchmarks share: the smoke run, the environment the program runs
// in, inside a folder of the benchmark's own, the median of their runs, and a
// process's resident memory.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace bench {

// True when the benchmark was started with --smoke: it then runs once at its
// smallest size, with no repetitions, prints its figures and exits 0 when the
// work succeeded, non-zero when it failed, weighing no goal. `make test` runs
// every benchmark so, that none breaks unseen.
inline bool smoke(int argc, char** argv) {
  return std::any_of(argv + 1, argv + argc, [](const char* a) { return std::string_view(a) == "--smoke"; });
}

// This process's environment without what would point the program at the
// real vault (HOME, XDG_CONFIG_HOME, QUILLOT_*), with HOME and
// XDG_CONFIG_HOME in home, and extra entries replacing those of their name.
inline std::vector<std::string> programEnv(const std::filesystem::path& home, std::vector<std::string> extra = {}) {
  extra.push_back("HOME=" + home.string());
  extra.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    bool replaced = nameOf(v).rfind("QUILLOT_", 0) == 0;
    for (const auto& x : extra) replaced = replaced || nameOf(x) == nameOf(v);
    if (!replaced) env.push_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The middle one of the figures (the upper middle one of an even count); -1
// for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The resident memory of a process (0: this one) in KiB, from /proc; -1 when
// unknown.
inline long rssKiB(pid_t pid) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

}  // namespace bench

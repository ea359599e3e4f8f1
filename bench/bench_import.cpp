// "POST /api/import" of ~/.ssh/config files of 10,000 to 80,000 host aliases
// (ten to a Host line, each with a user, so each brings an identity too) into an
// empty vault, beside `ssh -G`, which reads the same whole file to resolve
// its last alias. Prints the median time of each, their ratio, and how the
// import's time grows with the number of aliases.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "support/program.h"
#include "support/sshd.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Blocks of ten aliases on one Host line, as a long configuration written
// by a tool may have them.
std::string configOf(int aliases) {
  std::string text;
  for (int i = 0; i < aliases; i += 10) {
    text += "Host";
    for (int k = i; k < i + 10 && k < aliases; ++k) text += fmt::format(" h{}", k);
    text += fmt::format("\n  User u{}\n", i / 10);
  }
  return text;
}

struct Figure {
  double ours = -1, openssh = -1;
};

Figure measure(int aliases, int runs) {
  ts::TempDir home("bench-import");
  fs::create_directories(home.Path() / ".ssh");
  const fs::path config = home.Path() / ".ssh" / "config";
  ts::WriteFile(config, configOf(aliases));
  std::vector<double> ours, openssh;
  for (int i = 0; i < runs; ++i) {
    // A fresh vault each time: a second import of the same file adds nothing.
    fs::remove_all(home.Path() / ".config");
    ts::Program p(QUILLOT_APP, home.Path());
    auto t0 = Clock::now();
    auto r = p.Call("POST", "/api/import");
    ours.push_back(msSince(t0));
    if (r.code != 200 || nlohmann::json::parse(r.body)["added"] != aliases) {
      fmt::print(stderr, "POST /api/import: status {}: {}\n", r.code, r.body.substr(0, 200));
      std::exit(1);
    }
    t0 = Clock::now();
    auto g = ts::RunProgram({"ssh", "-F", config.string(), "-G", fmt::format("h{}", aliases - 1)});
    openssh.push_back(msSince(t0));
    if (g.status != 0) {
      fmt::print(stderr, "ssh -G: {}\n", g.output);
      std::exit(1);
    }
  }
  return {bench::median(ours), bench::median(openssh)};
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::smoke(argc, argv);
  std::vector<int> sizes = {10000, 20000, 40000, 80000};
  if (smoke) sizes.resize(1);
  std::vector<Figure> figures;
  fmt::print("{:>8}{:>14}{:>14}{:>16}{:>16}\n", "aliases", "import (ms)", "ssh -G (ms)", "import/ssh -G",
             "vs 10000");
  for (int n : sizes) {
    const Figure f = measure(n, smoke ? 1 : 3);
    figures.push_back(f);
    fmt::print("{:>8}{:>14.1f}{:>14.1f}{:>16.2f}{:>15.1f}x\n", n, f.ours, f.openssh, f.ours / f.openssh,
               f.ours / figures.front().ours);
  }
  if (smoke) return 0;
  // Linear: eight times the aliases costs at most twelve times the time.
  const bool linear = figures.back().ours / figures.front().ours < 12;
  fmt::print("goal: linear growth ({})\n", linear ? "met" : "missed");
  return 0;
}

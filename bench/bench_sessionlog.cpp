// Chain check of a 100,000-record session log, plain and sealed, timed beside
// `sha256sum` of the same file. The check reads every line, takes its three
// outer members and hashes it; the goal is to stay within twice the time of
// hashing the file once.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "gui/sessionlog.h"

namespace {

using clk = std::chrono::steady_clock;

double seconds(clk::duration d) { return std::chrono::duration<double>(d).count(); }

// The best of a few runs of `sha256sum path`, output discarded.
double timeSha256sum(const std::string& path, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = clk::now();
    pid_t pid = fork();
    if (pid == 0) {
      if (!freopen("/dev/null", "w", stdout)) _exit(127);
      execlp("sha256sum", "sha256sum", path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fmt::print(stderr, "sha256sum failed\n");
      std::exit(1);
    }
    best = std::min(best, seconds(clk::now() - t0));
  }
  return best;
}

double timeWalk(const std::string& path, int runs, int64_t want) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = clk::now();
    auto a = gui::sessionLog::walk(path);
    best = std::min(best, seconds(clk::now() - t0));
    if (!a.OK || a.Records != want) {
      fmt::print(stderr, "check failed: {} after {} records\n", a.Reason, a.Records);
      std::exit(1);
    }
  }
  return best;
}

void fill(gui::sessionLog& log, int64_t records) {
  for (int64_t i = 0; i < records / 2; ++i) {
    int64_t id = log.open(fmt::format("host-{}", i % 97), fmt::format("10.0.{}.{}", i % 250, i % 200), "ssh",
                          fmt::format("tab-{}", i), fmt::format("host-{}", i % 97));
    log.close(id, "closed");
  }
}

}  // namespace

int main() {
  constexpr int64_t records = 100000;
  constexpr int runs = 5;
  char tmpl[] = "/tmp/bench-sessionlog-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  auto noKeychain = [] { return std::shared_ptr<keyring::Backend>(); };

  std::string plain = dir + "/plain/sessions.jsonl";
  {
    gui::sessionLog log(plain, noKeychain);
    fill(log, records);
  }
  std::string sealedDir = dir + "/sealed/sessions.jsonl";
  std::string sealed;
  {
    gui::sessionLog log(sealedDir, noKeychain);
    if (!log.setKey(atrest::KeyForTest(atrest::Bytes(32, 0x5a)))) return 1;
    fill(log, records);
    sealed = log.file();
  }

  for (auto& [name, path] : {std::pair{"plain", plain}, {"sealed", sealed}}) {
    double walk = timeWalk(path, runs, records);
    double sum = timeSha256sum(path, runs);
    fmt::print("{:6} log, {} records, {:.1f} MiB: check {:.1f} ms, sha256sum {:.1f} ms, ratio {:.2f}\n", name,
               records, std::filesystem::file_size(path) / 1048576.0, walk * 1e3, sum * 1e3, walk / sum);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

// Chain check of a 100,000-record session log, plain and sealed, timed beside
// `sha256sum` of the same file. The check reads every line, takes its three
// outer members and hashes it; the goal is to stay within twice the time of
// hashing the file once.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "bench_support.h"
#include "journal/sessionlog.h"

namespace {

using clk = std::chrono::steady_clock;

double seconds(clk::duration d) { return std::chrono::duration<double>(d).count(); }

// The best of a few runs of `sha256sum path`, output discarded.
double timeSha256sum(const std::string& path, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    std::fflush(stdout);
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
    auto a = journal::SessionLog::Walk(path);
    best = std::min(best, seconds(clk::now() - t0));
    if (!a.OK || a.Records != want) {
      fmt::print(stderr, "check failed: {} after {} records\n", a.Reason, a.Records);
      std::exit(1);
    }
  }
  return best;
}

std::string base64(const atrest::Bytes& in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(),
                                                 static_cast<int>(in.size()))));
  return out;
}

// Writes a log of `records` lines in one file, chained as the log chains
// them (the log itself would move a file this large aside at 8 MiB), sealed
// when a key is given.
void fill(const std::string& path, int64_t records, const atrest::KeyPtr& key) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string prev;
  for (int64_t seq = 1; seq <= records; ++seq) {
    journal::SessionEvent e;
    e.ID = seq % 2 ? seq : seq - 1;
    e.Kind = seq % 2 ? "open" : "close";
    e.At = "2026-03-01T09:30:00.123456789+01:00";
    if (seq % 2) {
      e.Host = fmt::format("host-{}", seq % 97);
      e.Address = fmt::format("10.0.{}.{}", seq % 250, seq % 200);
      e.Proto = "ssh";
      e.User = "ada";
      e.Client = "studio";
      e.TabID = fmt::format("tab-{}", seq);
      e.HostID = e.Host;
    } else {
      e.Status = "closed";
    }
    std::string line;
    if (key) {
      std::string pt = journal::Compact(jsonx::ToJSON(e));
      auto blob = key->Seal(atrest::labelSessionLog, atrest::Bytes(pt.begin(), pt.end()));
      if (!blob) std::exit(1);
      nlohmann::ordered_json j;
      j["seq"] = seq;
      j["prev"] = prev;
      j["ct"] = base64(*blob);
      line = journal::Compact(j);
    } else {
      e.Seq = seq;
      e.Prev = prev;
      line = journal::Compact(jsonx::ToJSON(e));
    }
    out << line << '\n';
    prev = journal::Digest(line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::smoke(argc, argv);
  const int64_t records = smoke ? 1000 : 100000;
  const int runs = smoke ? 1 : 5;
  char tmpl[] = "/tmp/bench-sessionlog-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  std::string plain = dir + "/sessions.jsonl";
  std::string sealed = dir + "/sessions.enc";
  fill(plain, records, nullptr);
  fill(sealed, records, atrest::KeyForTest(atrest::Bytes(32, 0x5a)));

  for (auto& [name, path] : {std::pair{"plain", plain}, {"sealed", sealed}}) {
    double walk = timeWalk(path, runs, records);
    double sum = timeSha256sum(path, runs);
    fmt::print("{:6} log, {} records, {:.1f} MiB: check {:.1f} ms, sha256sum {:.1f} ms, ratio {:.2f}\n", name,
               records, std::filesystem::file_size(path) / 1048576.0, walk * 1e3, sum * 1e3, walk / sum);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

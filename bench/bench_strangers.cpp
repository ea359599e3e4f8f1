// `quillot-app -serve` with another user of the machine flooding its loopback
// port, the program started with a descriptor limit of 1,024 as on a desktop:
//   - 2,000 idle connections, each having fetched a page file once: the
//     median time of the page's state read on a new connection, against the
//     same read with no strangers (the program's own quiet figure side by side);
//   - 1,500 connections each sending about 1 MiB of header that never ends:
//     the program's resident memory before, at the height of the flood, and
//     once the strangers have gone.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_program.h"
#include "bench_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The program's resident memory in MiB; -1 when unknown.
double rssMiB(pid_t pid) {
  const long kib = bench::rssKiB(pid);
  return kib < 0 ? -1 : static_cast<double>(kib) / 1024.0;
}

// Median milliseconds of the state read on a fresh connection each time.
double stateReadMs(const bench::Program& p, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    int fd = bench::connectTo(p.port);
    if (fd < 0) return -1;
    long got = bench::getState(fd, p.token);
    close(fd);
    if (got < 0) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return bench::median(ms);
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Waits up to the time for one reply's head (or the connection's end).
void awaitReply(int fd, int ms) {
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd pf{fd, POLLIN, 0};
    char buf[4096];
    if (poll(&pf, 1, ms) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::smoke(argc, argv);
  const int idle = smoke ? 20 : 2000, flooding = smoke ? 15 : 1500, runs = smoke ? 1 : 21;
#ifndef QUILLOT_APP
  std::puts("bench_strangers: quillot-app is not built; nothing to measure");
  return 0;
#else
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 4096) {
    std::puts("bench_strangers: this process may not open 4,096 descriptors; nothing to measure");
    return 0;
  }
  // The program gets a desktop's limit; this process, as many as it may have.
  const rlim_t most = files.rlim_max;
  files.rlim_cur = 1024;
  setrlimit(RLIMIT_NOFILE, &files);
  auto home = fs::temp_directory_path() / fmt::format("bench-strangers-{}", getpid());
  fs::create_directories(home / ".config" / "quillot");
  auto p = bench::start(home);
  files.rlim_cur = most == RLIM_INFINITY ? 8192 : most;
  setrlimit(RLIMIT_NOFILE, &files);
  if (p.port == 0) {
    std::puts("bench_strangers: the program did not start");
    return 1;
  }

  const double quiet = stateReadMs(p, runs);
  std::vector<int> held;
  for (int i = 0; i < idle; ++i) {
    int fd = bench::connectTo(p.port);
    if (fd < 0) break;
    held.push_back(fd);
    if (sendAll(fd, "GET /favicon.svg HTTP/1.1\r\nHost: bench\r\n\r\n")) awaitReply(fd, 10000);
  }
  const double flooded = stateReadMs(p, runs);
  fmt::print("state read, new connection: {:.2f} ms quiet, {:.2f} ms under {} idle strangers ({:.1f}x)\n", quiet,
             flooded, held.size(), quiet > 0 && flooded > 0 ? flooded / quiet : -1.0);
  for (int fd : held) close(fd);
  held.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const double before = rssMiB(p.pid);
  std::string header = "GET /specs.json HTTP/1.1\r\nHost: bench\r\n";
  for (int i = 0; header.size() < (1 << 20); ++i) header += fmt::format("X-Fill-{}: {}\r\n", i, std::string(60000, 'f'));
  const timeval patience{2, 0};
  double peak = before;
  for (int i = 0; i < flooding; ++i) {
    int fd = bench::connectTo(p.port);
    if (fd < 0) break;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    held.push_back(fd);
    (void)sendAll(fd, header);
    if (i % 100 == 99) peak = std::max(peak, rssMiB(p.pid));
  }
  peak = std::max(peak, rssMiB(p.pid));
  const double stateDuring = stateReadMs(p, smoke ? 1 : 5);
  for (int fd : held) close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double after = rssMiB(p.pid);
  fmt::print("resident memory with {} strangers sending 1 MiB headers: {:.0f} MiB before, {:.0f} MiB at most, "
             "{:.0f} MiB after they left; state read meanwhile {:.2f} ms\n",
             held.size(), before, peak, after, stateDuring);
  bench::stop(p);
  fs::remove_all(home);
  if (quiet < 0 || flooded < 0 || stateDuring < 0) {
    std::puts("bench_strangers: a state read failed");
    return 1;
  }
  const bool met = flooded < 1000 && peak - before < 256 && after - before < 32;
  if (!smoke)
    fmt::print("goals: state read under 1 s among strangers, under 256 MiB more at the height of the flood and "
               "under 32 MiB more after it ({})\n",
               met ? "met" : "missed");
  return 0;
#endif
}

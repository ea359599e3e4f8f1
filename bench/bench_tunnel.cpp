// Throughput of a local forward and of the SOCKS5 front, side by side with
// OpenSSH's `ssh -L` and `ssh -D` to the same loopback sshd and cipher, and the
// memory that relaying 200 idle connections costs each.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "sshx/sshx.h"
#include "support/sshd.h"
#include "tunnel/net.h"
#include "tunnel/testkit.h"
#include "tunnel/tunnel.h"

extern char** environ;

namespace {

namespace ts = testsupport;
using namespace tunnel::testkit;

size_t bytesEachWay = size_t{256} << 20;  // each way
int idleCount = 200;
constexpr const char* cipher = "aes128-gcm@openssh.com";

// A process that accepts connections on `listen`, greets each with one byte and
// then leaves it idle. Forked before any thread exists; it blocks in accept
// (the listener is made blocking: spinning on it would take a core from the
// relays being measured).
pid_t idleServer(int listen) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::fcntl(listen, F_SETFL, ::fcntl(listen, F_GETFL) & ~O_NONBLOCK);
  std::vector<int> held;
  for (;;) {
    int c = ::accept(listen, nullptr, nullptr);
    if (c < 0) continue;
    (void)::send(c, "!", 1, MSG_NOSIGNAL);
    held.push_back(c);
  }
}

// Reads everything, then closes: the far end of an upload.
void sink(sysx::UniqueFd c) { (void)ReadAll(c.Get()); }

// Writes bytesEachWay, then closes: the far end of a download.
void source(sysx::UniqueFd c) {
  std::string chunk(256 * 1024, 'd');
  for (size_t sent = 0; sent < bytesEachWay; sent += chunk.size()) WriteAll(c.Get(), chunk);
}

// Opens a connection through a forward (port) or a SOCKS5 front (socks) to
// the destination port on 127.0.0.1.
sysx::UniqueFd open(int port, bool socks, int dest) {
  auto c = Dial(port);
  if (socks) {
    WriteAll(c.Get(), Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(dest));
    std::string reply = ReadN(c.Get(), 12);
    if (reply.size() != 12 || reply[3] != 0) throw std::runtime_error("socks5 front refused");
  }
  return c;
}

double upload(int port, bool socks, int dest) {
  auto t0 = std::chrono::steady_clock::now();
  auto c = open(port, socks, dest);
  std::string chunk(256 * 1024, 'u');
  for (size_t sent = 0; sent < bytesEachWay; sent += chunk.size()) WriteAll(c.Get(), chunk);
  ::shutdown(c.Get(), SHUT_WR);
  (void)ReadAll(c.Get());  // the sink closes once it has read everything
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  return bytesEachWay / 1e6 / d.count();
}

double download(int port, bool socks, int dest) {
  auto t0 = std::chrono::steady_clock::now();
  auto c = open(port, socks, dest);
  size_t got = 0;
  std::vector<char> buf(256 * 1024);
  for (ssize_t n; (n = ::recv(c.Get(), buf.data(), buf.size(), 0)) > 0;) got += static_cast<size_t>(n);
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  if (got != bytesEachWay) throw std::runtime_error(fmt::format("download got {} bytes", got));
  return bytesEachWay / 1e6 / d.count();
}

// Opens idleCount connections through port to the idle server and waits for each
// greeting; returns them (to be kept open).
std::vector<sysx::UniqueFd> idleConnections(int port, bool socks, int dest) {
  std::vector<sysx::UniqueFd> out;
  for (int i = 0; i < idleCount; ++i) {
    out.push_back(open(port, socks, dest));
    if (ReadN(out.back().Get(), 1) != "!") throw std::runtime_error("idle connection not relayed");
  }
  return out;
}

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) throw std::runtime_error("spawn ssh");
  return pid;
}

void waitListening(int port) {
  for (int i = 0; i < 1000; ++i) {
    if (tunnel::net::connectTCP("127.0.0.1", port, -1)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error(fmt::format("nothing listens on {}", port));
}

struct Row {
  std::string what;
  double ours, theirs;
};

}  // namespace

int main(int argc, char** argv) try {
  const bool smoke = bench::smoke(argc, argv);
  if (smoke) {
    bytesEachWay = size_t{1} << 20;
    idleCount = 4;
  }
  ::signal(SIGPIPE, SIG_IGN);
  auto idleListen = tunnel::net::listenTCP("127.0.0.1", 0, false);
  int idlePort = tunnel::net::localPort(idleListen->Get());
  pid_t idlePid = idleServer(idleListen->Get());
  idleListen->Reset();

  ts::TempHome home;
  ts::KeyPair user = ts::KeyPair::Make(home.Dir() / "id");
  ts::Sshd sshd({.authorized = {user.publicLine}, .extra = {fmt::format("Ciphers {}", cipher)}});
  home.TrustHost(sshd);
  Server sinkServer(sink), sourceServer(source);

  // Ours: one SSH connection carrying four tunnels.
  sshx::Target target;
  target.Address = sshd.Host();
  target.Port = sshd.Port();
  target.Username = "root";
  target.KeyPath = user.privatePath.string();
  auto client = sshx::Dial(target);
  if (!client) throw std::runtime_error(client.error().Text());
  auto forward = [&](int dest) {
    int port = FreePort();
    auto t = tunnel::Start(*client, tunnel::Spec{tunnel::kindLocal, port, "127.0.0.1", dest, ""});
    if (!t) throw std::runtime_error(t.error().Text());
    return std::make_pair(port, std::move(*t));
  };
  auto [upPort, upTun] = forward(sinkServer.Port());
  auto [downPort, downTun] = forward(sourceServer.Port());
  auto [idleFwdPort, idleTun] = forward(idlePort);
  int socksPort = FreePort();
  auto socksTun = tunnel::Start(*client, tunnel::Spec{tunnel::kindDynamic, socksPort, "", 0, ""});
  if (!socksTun) throw std::runtime_error(socksTun.error().Text());

  // OpenSSH's: the same forwards on one `ssh` process.
  int sUp = FreePort(), sDown = FreePort(), sIdle = FreePort(), sSocks = FreePort();
  pid_t ssh = spawn({"ssh", "-N", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
                     "UserKnownHostsFile=" + home.KnownHosts().string(), "-o", "GlobalKnownHostsFile=/dev/null", "-o",
                     "IdentitiesOnly=yes", "-o", "ExitOnForwardFailure=yes", "-c", cipher, "-i",
                     user.privatePath.string(), "-p", std::to_string(sshd.Port()), "-L",
                     fmt::format("{}:127.0.0.1:{}", sUp, sinkServer.Port()), "-L",
                     fmt::format("{}:127.0.0.1:{}", sDown, sourceServer.Port()), "-L",
                     fmt::format("{}:127.0.0.1:{}", sIdle, idlePort), "-D", fmt::format("127.0.0.1:{}", sSocks),
                     "root@127.0.0.1"});
  for (int p : {sUp, sDown, sIdle, sSocks}) waitListening(p);

  // Memory: 200 idle connections held open through each.
  long ours0 = bench::rssKiB(0);
  auto oursIdle = idleConnections(idleFwdPort, false, 0);
  long ours1 = bench::rssKiB(0);
  long theirs0 = bench::rssKiB(ssh);
  auto theirsIdle = idleConnections(sIdle, false, 0);
  long theirs1 = bench::rssKiB(ssh);
  fmt::print("relay memory with {} idle connections: gavelin +{} KiB ({:.1f} KiB each, RSS {} KiB), "
             "ssh -L +{} KiB ({:.1f} KiB each, RSS {} KiB)\n",
             idleCount, ours1 - ours0, double(ours1 - ours0) / idleCount, ours1, theirs1 - theirs0,
             double(theirs1 - theirs0) / idleCount, theirs1);

  oursIdle.clear();
  theirsIdle.clear();

  // Best of two runs, alternating ours and theirs.
  auto best = [smoke](auto f, auto g) {
    double a = 0, b = 0;
    for (int i = 0; i < (smoke ? 1 : 2); ++i) {
      a = std::max(a, f());
      b = std::max(b, g());
    }
    return std::make_pair(a, b);
  };
  std::vector<Row> rows;
  auto add = [&](const char* what, std::pair<double, double> r) { rows.push_back({what, r.first, r.second}); };
  add("local forward, upload", best([&] { return upload(upPort, false, 0); }, [&] { return upload(sUp, false, 0); }));
  add("local forward, download",
      best([&] { return download(downPort, false, 0); }, [&] { return download(sDown, false, 0); }));
  add("socks5 front, upload", best([&] { return upload(socksPort, true, sinkServer.Port()); },
                                   [&] { return upload(sSocks, true, sinkServer.Port()); }));
  add("socks5 front, download", best([&] { return download(socksPort, true, sourceServer.Port()); },
                                     [&] { return download(sSocks, true, sourceServer.Port()); }));

  fmt::print("tunnel throughput over one loopback sshd, {} MiB each way, cipher {} (best of {})\n", bytesEachWay >> 20,
             cipher, smoke ? 1 : 2);
  fmt::print("{:<26}{:>14}{:>14}{:>8}\n", "", "gavelin MB/s", "ssh MB/s", "ratio");
  for (const auto& r : rows) fmt::print("{:<26}{:>14.1f}{:>14.1f}{:>8.2f}\n", r.what, r.ours, r.theirs, r.ours / r.theirs);

  for (auto* t : {&upTun, &downTun, &idleTun, &*socksTun}) (*t)->Stop();
  (*client)->Close();
  ::kill(ssh, SIGTERM);
  ::waitpid(ssh, nullptr, 0);
  ::kill(idlePid, SIGTERM);
  ::waitpid(idlePid, nullptr, 0);
  return 0;
} catch (const std::exception& e) {
  fmt::print(stderr, "bench_tunnel: {}\n", e.what());
  return 1;
}

// SSH terminal sockets of `quillot-app -serve` side by side with `ssh -tt`
// to the same loopback sshd and cipher: output throughput (cat of a 256 MiB
// file), keystroke echo round trips (one byte into a remote `cat` on a raw
// PTY and back), the resident memory that each open terminal costs with 50
// open at once, and the resident memory after rounds of 70 terminals opened
// and closed again.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "bench_support.h"
#include "support/program.h"
#include "support/sshd.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace ts = testsupport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

size_t fileBytes = size_t{256} << 20;
int keystrokes = 2000;
int terminals = 50;
int roundTerminals = 70;
int rounds = 4;
// How long the program is given to let closed sessions go.
auto settle = std::chrono::milliseconds(2000);
constexpr const char* cipher = "aes128-gcm@openssh.com";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// `ssh -tt` to the server with its standard input and output on pipes.
struct Ssh {
  pid_t pid = -1;
  int in = -1, out = -1;

  Ssh(const ts::Sshd& sshd, const ts::KeyPair& key, const fs::path& knownHosts, const std::string& command) {
    int i[2], o[2];
    if (::pipe2(i, O_CLOEXEC) != 0 || ::pipe2(o, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, i[0], 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    std::vector<std::string> argv = {"ssh", "-tt", "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                                     "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + knownHosts.string(),
                                     "-o", "GlobalKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes", "-o",
                                     "LogLevel=ERROR", "-c", cipher, "-i", key.privatePath.string(), "-p",
                                     std::to_string(sshd.Port()), "root@127.0.0.1", command};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid, "ssh", &fa, nullptr, args.data(), environ) != 0) throw std::runtime_error("spawn ssh");
    posix_spawn_file_actions_destroy(&fa);
    ::close(i[0]);
    ::close(o[1]);
    in = i[1];
    out = o[0];
  }
  ~Ssh() {
    ::close(in);
    ::close(out);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  // Reads until the bytes read, joined, contain needle.
  void until(const std::string& needle) {
    std::string got;
    char buf[4096];
    while (got.find(needle) == std::string::npos) {
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("ssh ended before " + needle);
      got.append(buf, static_cast<size_t>(n));
    }
  }
};

// A terminal socket of the program on the saved host, ready, read and
// written from this thread alone, as the pipes of `ssh -tt` are: the
// measuring side adds no thread hop of its own.
class Terminal {
 public:
  explicit Terminal(const ts::Program& p) : ws_(ioc_) {
    auto port = p.Base().substr(p.Base().rfind(':') + 1);
    tcp::resolver resolver(ioc_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", port));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.read_message_max(64 << 20);
    ws_.handshake("127.0.0.1", "/api/terminal/box?rows=50&cols=200&t=" + p.Token());
    for (;;) {
      std::string m = next(false);
      if (m.find(R"("event":"ready")") != std::string::npos) break;
      if (m.find(R"("event":"error")") != std::string::npos) throw std::runtime_error("terminal: " + m);
    }
  }
  ~Terminal() {
    beast::error_code ec;
    ws_.next_layer().close(ec);
  }
  void type(std::string_view keys) {
    ws_.binary(true);
    ws_.write(asio::buffer(keys.data(), keys.size()));
  }
  // The next message of the kind asked for (others are passed over).
  std::string next(bool binary = true) {
    for (;;) {
      buf_.consume(buf_.size());
      ws_.read(buf_);
      if (ws_.got_binary() == binary) return beast::buffers_to_string(buf_.data());
    }
  }
  // Reads output until marker; how many bytes that took.
  size_t until(std::string_view marker) {
    size_t got = 0;
    for (std::string seen; seen.find(marker) == std::string::npos;) {
      std::string m = next();
      got += m.size();
      // The end of what came before and this message (a marker may be split).
      seen = seen.substr(seen.size() > marker.size() ? seen.size() - marker.size() : 0) + m;
    }
    return got;
  }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
};

// cat of the file through a terminal socket: from the command to the marker
// after the file's end.
double oursThroughput(Terminal& t, const fs::path& file) {
  t.type("stty -echo; echo @@G\"\"O@@\n");  // the typed line does not hold the marker
  (void)t.until("@@GO@@\r\n");
  auto t0 = Clock::now();
  t.type(fmt::format("cat {}; echo @@E\"\"ND@@\n", file.string()));
  size_t got = t.until("@@END@@");
  auto secs = seconds(Clock::now() - t0);
  if (got < fileBytes) throw std::runtime_error(fmt::format("terminal: {} bytes arrived", got));
  t.type("stty echo\n");
  return fileBytes / 1e6 / secs;
}

double theirsThroughput(const ts::Sshd& sshd, const ts::KeyPair& key, const fs::path& kh, const fs::path& file) {
  Ssh ssh(sshd, key, kh, "cat " + file.string());
  size_t got = 0;
  std::vector<char> buf(256 * 1024);
  Clock::time_point t0;
  for (ssize_t n; (n = ::read(ssh.out, buf.data(), buf.size())) > 0;) {
    if (got == 0) t0 = Clock::now();
    got += static_cast<size_t>(n);
  }
  auto t = seconds(Clock::now() - t0);
  if (got < fileBytes) throw std::runtime_error(fmt::format("ssh: {} bytes arrived", got));
  return fileBytes / 1e6 / t;
}

struct Latency {
  double median, p99;  // microseconds
};

Latency summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {bench::median(us), us[us.size() * 99 / 100]};
}

// One byte at a time into a remote `cat` on a raw PTY, each time until it
// has come back: through the terminal socket and through `ssh -tt`, key by
// key in turn, so that both meet the same load on the machine.
struct Echo {
  Latency ours, theirs;
};

Echo echo(Terminal& t, const ts::Sshd& sshd, const ts::KeyPair& key, const fs::path& kh) {
  t.type("stty raw -echo; echo @@R\"\"AW@@; exec cat\n");
  (void)t.until("@@RAW@@\n");
  Ssh ssh(sshd, key, kh, "stty raw -echo; echo @@RAW@@; exec cat");
  ssh.until("@@RAW@@\n");
  std::vector<double> ours, theirs;
  char buf[256];
  for (int i = 0; i < keystrokes; ++i) {
    const char k = static_cast<char>('a' + i % 26);
    auto t0 = Clock::now();
    t.type(std::string_view(&k, 1));
    while (t.next().find(k) == std::string::npos) {
    }
    ours.push_back(seconds(Clock::now() - t0) * 1e6);

    t0 = Clock::now();
    if (::write(ssh.in, &k, 1) != 1) throw std::runtime_error("ssh: write");
    for (bool back = false; !back;) {
      ssize_t n = ::read(ssh.out, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("ssh: no echo");
      back = std::string_view(buf, static_cast<size_t>(n)).find(k) != std::string_view::npos;
    }
    theirs.push_back(seconds(Clock::now() - t0) * 1e6);
  }
  return {summarise(std::move(ours)), summarise(std::move(theirs))};
}

}  // namespace

int main(int argc, char** argv) try {
  const bool smoke = bench::smoke(argc, argv);
  if (smoke) {
    fileBytes = size_t{1} << 20;
    keystrokes = 20;
    terminals = 2;
    roundTerminals = 2;
    rounds = 1;
    settle = std::chrono::milliseconds(200);
  }
  ::signal(SIGPIPE, SIG_IGN);
  ts::TempDir dir("bench-terminal");
  fs::create_directories(dir.Path() / "keys");
  ts::KeyPair key = ts::KeyPair::Make(dir.Path() / "keys" / "id");
  ts::Sshd sshd({.authorized = {key.publicLine}, .extra = {fmt::format("Ciphers {}", cipher)}});

  const fs::path home = dir.Path() / "home";
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / ".config" / "quillot");
  const fs::path kh = home / ".ssh" / "known_hosts";
  std::string lines;
  for (const auto& l : sshd.KnownHostsLines()) lines += l + "\n";
  ts::WriteFile(kh, lines);
  ts::WriteFile(home / ".config" / "quillot" / "vault.yaml",
                fmt::format("version: 1\nhosts:\n  - id: box\n    address: 127.0.0.1\n    identity: me\n"
                            "    endpoints:\n      - type: ssh\n        port: {}\n"
                            "identities:\n  - id: me\n    name: me\n    username: root\n    key_path: {}\n",
                            sshd.Port(), key.privatePath.string()));

  // The file to cat: lines of 1023 'x', so the PTY's CR before each LF adds
  // a little to both sides alike.
  const fs::path file = dir.Path() / "big";
  {
    std::ofstream out(file, std::ios::binary);
    std::string line(1023, 'x');
    line += '\n';
    for (size_t n = 0; n < fileBytes; n += line.size()) out << line;
  }

  ts::Program program(QUILLOT_APP, home);

  // Throughput, best of two, alternating.
  double ours = 0, theirs = 0;
  {
    Terminal t(program);
    for (int i = 0; i < (smoke ? 1 : 2); ++i) {
      ours = std::max(ours, oursThroughput(t, file));
      theirs = std::max(theirs, theirsThroughput(sshd, key, kh, file));
    }
  }

  // Keystroke echo.
  Echo echoes = [&] {
    Terminal t(program);
    return echo(t, sshd, key, kh);
  }();
  const Latency& echoOurs = echoes.ours;
  const Latency& echoTheirs = echoes.theirs;

  // Memory: the program with no terminal open (after one has come and gone),
  // then with 50 open, each with its shell up.
  {
    Terminal warm(program);
    warm.type("echo @@U\"\"P@@\n");
    (void)warm.until("@@UP@@\r\n");
  }
  std::this_thread::sleep_for(500ms);
  const long idle = bench::rssKiB(program.Pid());
  std::vector<std::unique_ptr<Terminal>> open;
  for (int i = 0; i < terminals; ++i) {
    open.push_back(std::make_unique<Terminal>(program));
    open.back()->type("echo @@U\"\"P@@\n");
    (void)open.back()->until("@@UP@@\r\n");
  }
  const long busy = bench::rssKiB(program.Pid());
  const double perTerminal = double(busy - idle) / terminals;
  open.clear();

  // Memory after load: rounds of terminals opened (each with its shell up)
  // and closed again; a long-running window should come back near its idle
  // size once they have gone.
  std::this_thread::sleep_for(settle);
  const long rested = bench::rssKiB(program.Pid());
  std::vector<long> afterRounds;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < roundTerminals; ++i) {
      open.push_back(std::make_unique<Terminal>(program));
      open.back()->type("echo @@U\"\"P@@\n");
      (void)open.back()->until("@@UP@@\r\n");
    }
    open.clear();
    std::this_thread::sleep_for(settle);  // the sessions end, their connections close
    afterRounds.push_back(bench::rssKiB(program.Pid()));
  }

  fmt::print("ssh terminal vs ssh -tt, one loopback sshd, cipher {}\n", cipher);
  fmt::print("{:<44}{:>12}{:>12}{:>8}  {}\n", "", "gavelin", "ssh -tt", "ratio", "goal");
  fmt::print("{:<44}{:>12.1f}{:>12.1f}{:>8.2f}  {}\n",
             fmt::format("output throughput, MB/s (cat {} MiB, best of {})", fileBytes >> 20, smoke ? 1 : 2), ours,
             theirs, ours / theirs, ">= 1.0");
  fmt::print("{:<44}{:>12.0f}{:>12.0f}{:>8.2f}  {}\n", fmt::format("keystroke echo median, us ({} keys)", keystrokes),
             echoOurs.median, echoTheirs.median, echoOurs.median / echoTheirs.median, "<= 1.2");
  fmt::print("{:<44}{:>12.0f}{:>12.0f}{:>8.2f}  {}\n", "keystroke echo 99th percentile, us", echoOurs.p99,
             echoTheirs.p99, echoOurs.p99 / echoTheirs.p99, "<= 1.5");
  fmt::print("resident memory per open terminal with {} open: {:.0f} KiB (RSS {} KiB idle, {} KiB with them open; "
             "goal <= 115 KiB)\n",
             terminals, perTerminal, idle, busy);
  std::string after;
  for (long kib : afterRounds) after += fmt::format(" {}", kib);
  fmt::print("resident memory after rounds of {} terminals opened and closed, KiB: {} at rest, then{} "
             "(last round {:+.1f}% of at rest; goal: near it)\n",
             roundTerminals, rested, after, 100.0 * double(afterRounds.back() - rested) / double(rested));
  return 0;
} catch (const std::exception& e) {
  fmt::print(stderr, "bench_terminal: {}\n", e.what());
  return 1;
}

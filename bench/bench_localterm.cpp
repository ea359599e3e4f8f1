// Output throughput of a local-shell tab: `cat` of a 256 MiB text file in the
// shell of a terminal socket of `quillot-app -serve`, read by a WebSocket
// client as the page would, beside the same `cat` under `script -q /dev/null`
// (a PTY with nothing but a pipe behind it). Prints both rates and the ratio.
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
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "bench_support.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;

// The size of the file to cat. makeFile writes only whole 1 MiB blocks, so a size that is not a
// multiple of 1 MiB is rounded down. A smoke run lowers the size to one block and the runs to one.
std::size_t fileBytes = 256u << 20;
int runs = 5;

// fileBytes of printable lines, like a big log.
void makeFile(const fs::path& path) {
  std::string line;
  // Each line is 99 printable characters stepping by 7 through a range of 90 starting at '!', then
  // a newline, so every line is 100 bytes.
  for (int i = 0; i < 99; ++i) line += static_cast<char>('!' + (i * 7) % 90);
  line += '\n';
  std::string block;
  while (block.size() < (1u << 20)) block += line;
  block.resize(1u << 20);
  block.back() = '\n';
  std::ofstream out(path, std::ios::binary);
  // For 256 MiB this writes 256 copies of the block.
  for (std::size_t i = 0; i < fileBytes / block.size(); ++i) out.write(block.data(), block.size());
}

// Starts argv[0] through posix_spawnp with exactly the given environment. Standard input is `in`
// when given, else /dev/null; standard output is `out`; standard error is dropped. A dup2 onto 0
// or 1 gives the child copies without close-on-exec, so they survive the exec while the original
// pipe ends do not. Returns the child's pid, or -1 when it could not be started.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out, int in = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0)
    posix_spawn_file_actions_adddup2(&fa, in, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// `cat` under script: seconds until its output has been read to the end.
double scriptOnce(const fs::path& file, const std::vector<std::string>& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  // The clock starts before the spawn, so starting script and its pseudo-terminal counts in this
  // time.
  auto t0 = Clock::now();
  pid_t pid = spawn({"script", "-q", "-e", "/dev/null", "-c", "cat " + file.string()}, env, fds[1]);
  // The parent's write end has to close here. read sees end of file only once every write end is
  // closed, that is once script and cat have exited.
  close(fds[1]);
  if (pid < 0) return -1;
  std::vector<char> buf(1 << 16);
  // The output is drained and thrown away; only the time to end of file is kept.
  while (read(fds[0], buf.data(), buf.size()) > 0) {
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return s;
}

// The program's local shell: seconds from the typed command to the marker
// that follows the file's end.
double tabOnce(const std::string& hostPort, const std::string& token, const fs::path& file, std::size_t& got) {
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws(ioc);
  asio::ip::tcp::resolver resolver(ioc);
  auto colon = hostPort.rfind(':');
  asio::connect(ws.next_layer(), resolver.resolve(hostPort.substr(0, colon), hostPort.substr(colon + 1)));
  ws.read_message_max(64 << 20);
  ws.handshake(hostPort, "/api/local-terminal?rows=50&cols=200&t=" + token);
  boost::beast::flat_buffer buf;
  std::string tail;
  // Reads whole messages until marker appears, counting every message's bytes in got from zero.
  // tail keeps at most the last 64 bytes plus the newest chunk. That way a marker split across two
  // messages is still found, and the search stays short however much output passes.
  auto readUntil = [&](const std::string& marker) {
    got = 0;
    for (;;) {
      buf.consume(buf.size());
      ws.read(buf);
      // A flat_buffer keeps its data in one piece, so its first buffer is the whole message.
      auto data = boost::beast::buffers_front(buf.data());
      std::string_view chunk(static_cast<const char*>(data.data()), data.size());
      got += buf.size();
      tail += chunk;
      if (tail.find(marker) != std::string::npos) return;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
  };
  ws.binary(true);
  // Echo is turned off so the typed command does not come back as output. RE''ADY only becomes
  // READY after the shell removes the empty quotes, so the marker can only match echo's output. \r
  // is the Enter key as a terminal sends it.
  ws.write(asio::buffer(std::string("stty -echo; echo RE''ADY\r")));
  readUntil("READY");
  // Dropping what READY left in tail makes the next search start from the cat's output.
  tail.clear();
  auto t0 = Clock::now();
  // The clock covers the whole cat and the DONE the shell prints after it. got then counts every
  // byte read after this command, not only the file's.
  ws.write(asio::buffer("cat " + file.string() + "; echo DO''NE\r"));
  readUntil("DONE");
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  boost::beast::error_code ec;
  // Only the TCP socket is closed, without a WebSocket closing handshake; the error code keeps a
  // failure from throwing.
  ws.next_layer().close(ec);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::smoke(argc, argv);
  if (smoke) {
    fileBytes = 1u << 20;
    runs = 1;
  }
#ifndef QUILLOT_APP
  std::puts("bench_localterm: quillot-app is not built; nothing to measure");
  return 0;
#else
  auto home = fs::temp_directory_path() / fmt::format("bench-localterm-{}", getpid());
  fs::create_directories(home);
  auto file = home / "big.txt";
  makeFile(file);

  auto env = bench::programEnv(home, {"SHELL=/bin/sh"});

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 1;
  pid_t app = spawn({QUILLOT_APP, "-serve"}, env, fds[1]);
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  auto q = line.find("/?t=");
  if (app < 0 || q == std::string::npos) {
    std::puts("bench_localterm: the program did not start");
    return 1;
  }
  std::string hostPort = line.substr(line.find("//") + 2, q - line.find("//") - 2);
  std::string token = line.substr(q + 4);
  // Turn about, so that a busy moment of the machine falls on both.
  std::vector<double> ours, peer;
  std::size_t got = 0;
  for (int i = 0; i < runs; ++i) {
    peer.push_back(scriptOnce(file, env));
    // Each run overwrites got, so after the loop it holds the last run's count.
    ours.push_back(tabOnce(hostPort, token, file, got));
  }
  kill(app, SIGTERM);
  waitpid(app, nullptr, 0);
  fs::remove_all(home);

  // Each rate is the file's size in MiB over the median seconds of its runs: 256 MiB in a median
  // of 0.5 s is 512 MiB/s.
  double mib = static_cast<double>(fileBytes) / (1 << 20);
  double oursRate = mib / bench::median(ours), peerRate = mib / bench::median(peer);
  fmt::print("{:<34}{:>12}\n", fmt::format("cat of {} MiB", fileBytes >> 20), "MiB/s");
  fmt::print("{:<34}{:>12.1f}\n", "local-shell tab (WebSocket)", oursRate);
  fmt::print("{:<34}{:>12.1f}\n", "script -q /dev/null", peerRate);
  fmt::print("{:<34}{:>12.2f}\n", "ratio (tab / script)", oursRate / peerRate);
  fmt::print("terminal bytes read by the tab in its last run: {}\n", got);
  // scriptOnce returns -1 only when its pipe or spawn failed, so any negative figure marks a
  // failed script run.
  const bool done = got >= fileBytes && std::all_of(peer.begin(), peer.end(), [](double s) { return s >= 0; });
  if (!done) std::puts("bench_localterm: a run did not read the whole file");
  if (!smoke) fmt::print("goal: ratio at least 0.8 ({})\n", oursRate / peerRate >= 0.8 ? "met" : "missed");
  return done ? 0 : 1;
#endif
}

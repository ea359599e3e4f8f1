// The program under test, started with -serve in a folder of the
// benchmark's own, and the state document read over a loopback connection.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

namespace bench {

// pid stays -1 when the program could not be started, port stays 0 when no URL was read, and token
// is what follows ?t= in that URL.
struct Program {
  pid_t pid = -1;
  int port = 0;
  std::string token;
};

#ifdef QUILLOT_APP
// Starts the program built beside the benchmark; a port of 0 when it printed
// no URL.
inline Program start(const std::filesystem::path& home) {
  auto env = programEnv(home, {"PATH=/usr/bin:/bin"});  // no keychain tool
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args{const_cast<char*>(QUILLOT_APP), const_cast<char*>("-serve"), nullptr};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  Program p;
  // Unlike posix_spawnp, posix_spawn does not search PATH, so QUILLOT_APP has to be a path to the
  // binary.
  int rc = posix_spawn(&p.pid, QUILLOT_APP, &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // Closing our write end lets read see end of file if the program exits before printing its line.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    p.pid = -1;
    return p;
  }
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    pollfd pf{fds[0], POLLIN, 0};
    // Waits up to 60 seconds for each byte and stops on a timeout, end of file or error. Reading
    // one byte at a time takes nothing past the first newline.
    if (poll(&pf, 1, 60000) <= 0 || read(fds[0], &c, 1) != 1) break;
    line += c;
  }
  close(fds[0]);
  // http://127.0.0.1:PORT/?t=TOKEN
  auto colon = line.rfind(':', line.find("/?t="));
  auto q = line.find("/?t=");
  // The pid is kept on this path, so a program that started without printing a URL still has to be
  // stopped.
  if (colon == std::string::npos || q == std::string::npos) return p;
  p.port = std::atoi(line.substr(colon + 1, q - colon - 1).c_str());
  p.token = line.substr(q + 4, line.find('\n') - q - 4);
  return p;
}
#endif

// Sends SIGTERM and waits for the exit, so no zombie is left; a pid of 0 or less is skipped.
inline void stop(Program& p) {
  if (p.pid > 0) {
    kill(p.pid, SIGTERM);
    waitpid(p.pid, nullptr, 0);
  }
}

inline int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  // Turns off Nagle's algorithm, so a small request is sent at once instead of waiting to be
  // joined with more data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One GET of the state document; the size of the body, or -1.
inline long getState(int fd, const std::string& token) {
  // HTTP/1.1 keeps the connection open by default, so the same fd can carry later calls.
  std::string req = "GET /api/state HTTP/1.1\r\nHost: bench\r\nX-Quillot-Token: " + token + "\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return -1;
  std::string buf;
  char chunk[1 << 16];
  std::size_t headEnd = std::string::npos;
  long length = -1;
  while (true) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return -1;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (headEnd == std::string::npos) {
      headEnd = buf.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      if (buf.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
      std::string head = buf.substr(0, headEnd);
      // Lowering the whole head matches the header name in any case. 15 is the length of
      // "content-length:", and atol skips the space after it.
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto at = head.find("content-length:");
      if (at == std::string::npos) return -1;
      length = std::atol(head.c_str() + at + 15);
    }
    // The call is done once the buffer holds the head, the blank line's 4 bytes and the body. A
    // 120-byte head with a length of 5000 needs 5124 bytes.
    if (buf.size() >= headEnd + 4 + static_cast<std::size_t>(length)) return length;
  }
}

}  // namespace bench

/*
 * Starts a child with posix_spawnp, with stdin on /dev/null, stdout on a close-on-exec pipe or a
 * file, stderr optionally on a file and an optional descriptor passed as 3. Output from the pipe
 * builds up in buf_ through fill, which polls until a deadline. readLine takes whole lines from
 * buf_, and readRest empties it. wait polls waitpid without blocking and keeps the status in
 * status_, so kill and the destructor leave an already reaped child alone.
 */
#include "app/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

// The POSIX process environment, which environWith copies from.
extern char** environ;

namespace apptest {

std::vector<std::string> environWith(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // The name is the text before the first '='. An entry with no '=' uses all of its text,
    // because find returns npos and substr then takes the whole string.
    auto name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) out.push_back(entry);
  }
  // Set variables are appended in map key order after the kept entries, and removed ones are
  // simply not kept. Example: with PATH=/bin and {PATH:"/x", DISPLAY:none}, the old PATH and any
  // DISPLAY are dropped and PATH=/x is appended.
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

std::vector<std::string> homeEnv(const std::string& home,
                                 const std::map<std::string, std::optional<std::string>>& more) {
  std::map<std::string, std::optional<std::string>> changes{
      {"HOME", home},
      {"XDG_CONFIG_HOME", home + "/.config"},
      {"XDG_CACHE_HOME", home + "/.cache"},
      {"XDG_DATA_HOME", home + "/.local/share"},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"QUILLOT_VAULT", std::nullopt},
      {"QUILLOT_SECRETS", std::nullopt},
      {"QUILLOT_DEBUG", std::nullopt},
  };
  // Entries in more override the defaults above, so a caller can set DISPLAY back, for example.
  for (const auto& [k, v] : more) changes[k] = v;
  return environWith(changes);
}

Child::Child(const std::vector<std::string>& argv, const Options& opts) {
  int pipefd[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.stdoutFile.empty()) {
    // With O_CLOEXEC neither pipe end reaches the child except through the dup2 onto 1, which
    // clears close-on-exec on the new descriptor.
    if (pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, opts.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (!opts.stderrFile.empty())
    posix_spawn_file_actions_addopen(&fa, 2, opts.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // dup2 onto 3 leaves 3 open across exec even when the caller's descriptor is close-on-exec, as
  // the Xvfb pipe is.
  if (opts.fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, opts.fd3, 3);
  // Reading stdin then gives the child EOF at once.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);

  std::vector<char*> args, env;
  // posix_spawnp wants non-const null-terminated arrays. The strings belong to argv and opts.env,
  // which outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : opts.env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  // Returns an error number rather than setting errno, hence strerror(rc). argv must not be empty.
  int rc = posix_spawnp(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end must go; otherwise fill would never see EOF after the child
  // exits.
  if (pipefd[1] >= 0) close(pipefd[1]);
  if (rc != 0) {
    if (pipefd[0] >= 0) close(pipefd[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  // Stays -1 when stdout went to a file, so readLine then returns none and readRest returns only
  // what is already buffered.
  out_ = pipefd[0];
}

Child::~Child() {
  kill();
  if (out_ >= 0) close(out_);
}

void Child::kill() {
  // Skipped when the child never started or was already reaped. After SIGKILL, waiting up to 10 s
  // reaps it so no zombie remains.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
}

namespace {

// Reads what is available within the limit into buf; false at EOF.
bool fill(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline that has passed counts as "not EOF". The callers check the deadline themselves and
  // stop.
  if (left.count() <= 0) return true;
  pollfd p{fd, POLLIN, 0};
  // A poll timeout or error also returns true; only read decides EOF.
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
  char chunk[4096];
  ssize_t n = read(fd, chunk, sizeof chunk);
  // One read of at most 4096 bytes. Zero (EOF) or a read error returns false.
  if (n <= 0) return false;
  buf.append(chunk, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

std::optional<std::string> Child::readLine(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Lines already buffered are returned even after the deadline or EOF.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // At EOF a partial line stays in buf_, where readRest can still find it.
    if (!fill(out_, buf_, deadline)) return std::nullopt;
  }
}

std::string Child::readRest(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The loop body is empty because fill does the reading; the loop ends at EOF or at the deadline.
  while (out_ >= 0 && std::chrono::steady_clock::now() < deadline && fill(out_, buf_, deadline)) {
  }
  // Returns everything buffered, including any partial line, and leaves buf_ empty.
  return std::exchange(buf_, {});
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  // Once reaped, the pid can't be waited for again, so the cached status answers.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int st = 0;
    // Polled every 20 ms, so a zero limit checks exactly once.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Example: SIGKILL (9) gives 137, and exit(3) gives 3.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<std::string> readLineFd(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string buf;
  // The buffer is local, so bytes after the first line are dropped. EOF before a line feed returns
  // none.
  while (buf.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (!fill(fd, buf, deadline)) break;
  }
  auto nl = buf.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  return buf.substr(0, nl);
}

}  // namespace apptest

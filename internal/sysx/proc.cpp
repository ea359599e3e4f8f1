#include "sysx/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace sysx {

void ReturnFreeMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

const errs::Error errInterrupted = errs::Error::Sentinel("interrupted");
const errs::Error errEndOfInput = errs::Error::Sentinel("end of input");

std::optional<std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || name.empty()) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty and relative entries would find a program in whatever folder the
    // process happens to be in; only absolute ones count.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::vector<std::string> EnvironWith(const std::vector<std::string>& extra) {
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || nameOf(x) == nameOf(entry);
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// ---- InterruptibleFd ----

struct InterruptibleFd::Wake {
  UniqueFd read, write;
  std::atomic<bool> set{false};
};

errs::Result<InterruptibleFd> InterruptibleFd::Make(UniqueFd fd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return errs::Fail(errs::Error::FromErrno(errno, "pipe"));
  InterruptibleFd out;
  out.wake_ = std::make_unique<Wake>();
  out.wake_->read.Reset(p[0]);
  out.wake_->write.Reset(p[1]);
  int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return errs::Fail(errs::Error::FromErrno(errno, "fcntl"));
  out.fd_ = std::move(fd);
  return out;
}

InterruptibleFd::InterruptibleFd() = default;
InterruptibleFd::InterruptibleFd(InterruptibleFd&&) noexcept = default;
InterruptibleFd& InterruptibleFd::operator=(InterruptibleFd&&) noexcept = default;
InterruptibleFd::~InterruptibleFd() = default;

namespace {

// What a wait for the descriptor found.
enum class Readiness { ready, hungUp };

// Waits until fd is ready for events, or has hung up or failed without being
// ready for them, or the wake-up pipe is readable (errInterrupted).
errs::Result<Readiness> waitReady(int fd, short events, int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::Fail(errs::Error::FromErrno(errno, "poll"));
    }
    if (fds[1].revents != 0) return errs::Fail(errInterrupted);
    const short got = fds[0].revents;
    if (got & POLLNVAL) return errs::Fail(errs::Error::FromErrno(EBADF, "poll"));
    if (got & events) return Readiness::ready;
    // A hang-up or an error without the Readiness asked for: poll would
    // report it again at once, for ever.
    if (got & (POLLHUP | POLLERR)) return Readiness::hungUp;
  }
}

}  // namespace

errs::Result<std::size_t> InterruptibleFd::Read(std::span<char> buf) {
  if (!wake_ || !fd_) return errs::Fail(errInterrupted);
  bool hungUp = false;
  for (;;) {
    if (wake_->set.load()) return errs::Fail(errInterrupted);
    ssize_t n = ::read(fd_.Get(), buf.data(), buf.size());
    if (n > 0) {
      // Take what else is there already, up to a full buffer: fewer, larger
      // pieces for whoever passes them on. An end met here is reported by
      // the next read.
      auto got = static_cast<std::size_t>(n);
      while (got < buf.size()) {
        n = ::read(fd_.Get(), buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      return got;
    }
    if (n == 0) return errs::Fail(errEndOfInput);
    if (errno == EINTR) continue;
    // A PTY's master reads EIO once no process holds the terminal side.
    if (errno == EIO) return errs::Fail(errEndOfInput);
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errs::Fail(errs::Error::FromErrno(errno, "read"));
    // The device hung up and the read above found nothing left to read.
    if (hungUp) return errs::Fail(errEndOfInput);
    auto ready = waitReady(fd_.Get(), POLLIN, wake_->read.Get());
    if (!ready) return errs::Fail(ready.error());
    // After a hang-up one more read takes what may still be buffered (a
    // PTY's master reads the program's last output before its EIO).
    hungUp = *ready == Readiness::hungUp;
  }
}

errs::Result<std::size_t> InterruptibleFd::TryWrite(std::string_view bytes) {
  if (!wake_ || !fd_) return errs::Fail(errInterrupted);
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (wake_->set.load()) return errs::Fail(errInterrupted);
    ssize_t n = ::write(fd_.Get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EIO) return errs::Fail(errEndOfInput);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errs::Fail(errs::Error::FromErrno(errno, "write"));
    break;  // full
  }
  return done;
}

errs::Result<> InterruptibleFd::Write(std::string_view bytes) {
  for (;;) {
    auto n = TryWrite(bytes);
    if (!n) return errs::Fail(n.error());
    bytes.remove_prefix(*n);
    if (bytes.empty()) return {};
    auto ready = waitReady(fd_.Get(), POLLOUT, wake_->read.Get());
    if (!ready) return errs::Fail(ready.error());
    // Nobody will ever read what is left: the other side has gone.
    if (*ready == Readiness::hungUp) return errs::Fail(errEndOfInput);
  }
}

void InterruptibleFd::Interrupt() {
  if (!wake_ || wake_->set.exchange(true)) return;
  char one = 1;
  // The pipe stays readable from now on; a full pipe is readable too.
  [[maybe_unused]] auto n = ::write(wake_->write.Get(), &one, 1);
}

void InterruptibleFd::Close() { fd_.Reset(); }

// ---- starting children ----

namespace {

// Where the child failed before its program ran, sent back through the
// close-on-exec pipe with the errno.
enum class Step : int { exec = 1, chdir, setsid, ctty, dup };

struct ChildFailure {
  int step;
  int err;
};

struct Stdio {
  int in, out, err;
  bool session = false;  // a new session, with `in` as its controlling terminal
};

// The program to run: path when it holds a "/", else the PATH entry.
errs::Result<std::string> resolve(const std::string& path) {
  if (path.find('/') != std::string::npos) return path;
  if (auto found = LookPath(path)) return *found;
  return errs::Fail(errs::Error(fmt::format("exec: {}: executable file not found in $PATH", errs::Quote(path))));
}

[[noreturn]] void childFail(int pipeFd, Step step) {
  ChildFailure f{static_cast<int>(step), errno};
  [[maybe_unused]] auto n = ::write(pipeFd, &f, sizeof f);
  ::_exit(127);
}

// Closes every descriptor from `from` on except keep, in the child.
void closeFrom(int from, int keep, long maxFd) {
  bool ranged = true;
  if (keep > from) ranged = ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(keep - 1), 0) == 0;
  if (ranged) ranged = ::close_range(static_cast<unsigned>(keep + 1), UINT_MAX, 0) == 0;
  if (ranged) return;
  for (long fd = from; fd < maxFd; ++fd)
    if (fd != keep) ::close(static_cast<int>(fd));
}

// Forks and runs the program in the child with the given standard streams.
// Only async-signal-safe calls happen in the child; everything it needs is
// prepared before the fork.
errs::Result<pid_t> launch(const Command& cmd, const std::string& program, const Stdio& io) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  long maxFd = ::sysconf(_SC_OPEN_MAX);
  if (maxFd < 0 || maxFd > 1 << 20) maxFd = 1 << 20;

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errs::Fail(errs::Error::FromErrno(errno, "pipe"));
  UniqueFd report(p[0]), reportChild(p[1]);

  // No signal handler of this process may run in the child between the fork
  // and the exec: all signals stay blocked until the child has reset them.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = ::fork();
  if (pid == 0) {
    int rep = reportChild.Get();
    // Move the report pipe and the streams above 2 first, so that none of
    // them is overwritten by the dup2 of another.
    if (rep < 3 && (rep = ::fcntl(rep, F_DUPFD_CLOEXEC, 3)) < 0) ::_exit(127);
    int src[3] = {io.in, io.out, io.err};
    for (int& fd : src)
      if ((fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) childFail(rep, Step::dup);
    for (int i = 0; i < 3; ++i)
      if (::dup2(src[i], i) < 0) childFail(rep, Step::dup);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      ::sigaction(sig, &sa, nullptr);
    }
    if (io.session) {
      if (::setsid() < 0) childFail(rep, Step::setsid);
      if (::ioctl(0, TIOCSCTTY, 0) < 0) childFail(rep, Step::ctty);
    } else if (::setpgid(0, 0) < 0) {
      childFail(rep, Step::setsid);
    }
    closeFrom(3, rep, maxFd);
    if (dir != nullptr && ::chdir(dir) < 0) childFail(rep, Step::chdir);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    childFail(rep, Step::exec);
  }
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return errs::Fail(errs::Error::FromErrno(forkErr, "fork/exec", program));
  reportChild.Reset();

  // The pipe closes at the exec (nothing read) or carries the failure.
  ChildFailure f{};
  std::size_t got = 0;
  while (got < sizeof f) {
    ssize_t n = ::read(report.Get(), reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof f) return errs::Fail(errs::Error(fmt::format("fork/exec {}: the child failed to start", program)));
  switch (static_cast<Step>(f.step)) {
    case Step::exec:
      return errs::Fail(errs::Error::FromErrno(f.err, "fork/exec", program));
    case Step::chdir:
      return errs::Fail(errs::Error::FromErrno(f.err, "chdir", cmd.dir));
    case Step::setsid:
      return errs::Fail(errs::Error::FromErrno(f.err, "fork/exec: new session"));
    case Step::ctty:
      return errs::Fail(errs::Error::FromErrno(f.err, "fork/exec: controlling terminal"));
    case Step::dup:
      return errs::Fail(errs::Error::FromErrno(f.err, "fork/exec: standard streams"));
  }
  return errs::Fail(errs::Error::FromErrno(f.err, "fork/exec", program));
}

// Whether the process has ended (it stays a zombie, so its ID is not reused).
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == pid;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// ---- Pty ----

errs::Result<std::unique_ptr<Pty>> Pty::Start(const Command& cmd, WinSize size) {
  auto program = resolve(cmd.path);
  if (!program) return errs::Fail(program.error());

  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return errs::Fail(errs::Error::FromErrno(errno, "open pty"));
  if (::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0)
    return errs::Fail(errs::Error::FromErrno(errno, "open pty"));
  char name[128];
  if (int rc = ::ptsname_r(master.Get(), name, sizeof name); rc != 0)
    return errs::Fail(errs::Error::FromErrno(rc, "open pty"));
  UniqueFd terminal(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal) return errs::Fail(errs::Error::FromErrno(errno, "open", name));
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master.Get(), TIOCSWINSZ, &ws) != 0) return errs::Fail(errs::Error::FromErrno(errno, "set pty size"));

  auto io = InterruptibleFd::Make(std::move(master));
  if (!io) return errs::Fail(io.error());
  int t = terminal.Get();
  auto pid = launch(cmd, *program, Stdio{t, t, t, true});
  if (!pid) return errs::Fail(pid.error());
  // Only the program holds the terminal side now: its reads end when the
  // program and whatever it left behind have closed it.
  terminal.Reset();

  std::unique_ptr<Pty> pty(new Pty());
  pty->io_ = std::move(*io);
  pty->pid_ = *pid;
  pty->program_ = std::move(*program);
  return pty;
}

Pty::~Pty() { End(); }

errs::Result<> Pty::Resize(WinSize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (io_.Fd() < 0) return errs::Fail(errInterrupted);
  if (::ioctl(io_.Fd(), TIOCSWINSZ, &ws) != 0) return errs::Fail(errs::Error::FromErrno(errno, "set pty size"));
  return {};
}

namespace {

// Sends SIGHUP to every process of the session that leader leads: the jobs an
// interactive shell put in process groups of their own are hung up too, as
// when a terminal goes away, whether or not the shell gets to pass the
// hang-up on before it is killed. A job that ignores hang-ups lives on.
void hangUpSession(pid_t leader) {
#ifdef __linux__
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long p = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || p <= 0 || p == leader) continue;
    if (::getsid(static_cast<pid_t>(p)) == leader) ::kill(static_cast<pid_t>(p), SIGHUP);
  }
  ::closedir(proc);
#else
  (void)leader;  // elsewhere the shell passes the hang-up on to its jobs
#endif
}

}  // namespace

void Pty::End(std::chrono::milliseconds grace) {
  io_.Interrupt();
  io_.Close();
  if (pid_ <= 0) return;
  // The program leads its session and its process group. It stays a zombie
  // until reaped below, so its ID, the group's ID, cannot be taken by another
  // process meanwhile.
  ::kill(-pid_, SIGHUP);
  hangUpSession(pid_);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (!hasEnded(pid_) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(-pid_, SIGKILL);
  reap(pid_);
  pid_ = -1;
}

// ---- runOutput ----

errs::Result<RunOutput> RunForOutput(const Command& cmd, std::chrono::milliseconds limit) {
  auto program = resolve(cmd.path);
  if (!program) return errs::Fail(program.error());
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errs::Fail(errs::Error::FromErrno(errno, "pipe"));
  UniqueFd out(p[0]), outChild(p[1]);
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) return errs::Fail(errs::Error::FromErrno(errno, "open", "/dev/null"));
  auto pid = launch(cmd, *program, Stdio{null.Get(), outChild.Get(), outChild.Get(), false});
  if (!pid) return errs::Fail(pid.error());
  outChild.Reset();

  auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, ms.count()));
  };
  RunOutput r;
  bool timedOut = false;
  // The output until it ends, then the exit, both within the limit.
  while (out) {
    pollfd fd{out.Get(), POLLIN, 0};
    int n = ::poll(&fd, 1, left());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timedOut = n == 0;
      break;
    }
    char buf[4096];
    ssize_t got = ::read(out.Get(), buf, sizeof buf);
    if (got > 0)
      r.output.append(buf, static_cast<std::size_t>(got));
    else if (got == 0 || errno != EINTR)
      out.Reset();
  }
  while (!timedOut && !hasEnded(*pid)) {
    if (left() == 0) timedOut = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (timedOut) ::kill(-*pid, SIGKILL);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return errs::Fail(errs::Error(fmt::format("{}: timed out after {} ms", *program, limit.count())));
  if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
  return r;
}

}  // namespace sysx

/*
 * Runs a helper through posix_spawn with three fresh channels: a one-way socket pair for stdin and
 * pipes for stdout and stderr. All other descriptors are closed in the child, signals are
 * unblocked and SIGPIPE is reset to its default action. The parent then writes the input and
 * drains both outputs in one poll loop until all three parent ends are closed. Only after that
 * does it wait for the child and turn its exit into a Ran.
 */
#include "keyring/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sysx/fd.h"

// The child gets this process's environment unchanged.
extern char** environ;

namespace keyring::detail {

namespace {

// The parent end stays in this process; the child end is mapped onto fd 0, 1 or 2 and closed here
// once the spawn is done.
struct Pipe {
  sysx::UniqueFd parent, child;
};

// stdin travels over a socket pair so that writing to a child that has gone
// away fails with EPIPE instead of raising SIGPIPE (MSG_NOSIGNAL).
bool makeInput(Pipe& p) {
  int sv[2];
  // SOCK_CLOEXEC keeps both ends out of the child except through the dup2 actions, whose copies
  // lose the flag.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  p.parent.Reset(sv[0]);
  p.child.Reset(sv[1]);
  ::shutdown(sv[0], SHUT_RD);
  ::shutdown(sv[1], SHUT_WR);
  return true;
}

bool makeOutput(Pipe& p) {
  int fds[2];
  // O_CLOEXEC serves the same purpose as SOCK_CLOEXEC does for the input channel.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.parent.Reset(fds[0]);
  p.child.Reset(fds[1]);
  return true;
}

}  // namespace

Ran run(const std::string& program, const std::vector<std::string>& args, std::string_view input, bool wantOut) {
  Ran r;
  Pipe in, out, err;
  // Evaluation stops at the first failure, and errno still holds that call's error; any channel
  // already made is closed by its UniqueFd.
  if (!makeInput(in) || !makeOutput(out) || !makeOutput(err)) {
    r.failure = errs::Error::FromErrno(errno, "pipe");
    return r;
  }
  // If this open fails, the handle is empty and stdout falls back to the out pipe below.
  sysx::UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.child.Get(), 0);
  // With wantOut false, stdout goes to /dev/null. The out pipe's child end is then never handed to
  // the child, so once it is closed below the parent sees end-of-file at once and r.out stays
  // empty.
  posix_spawn_file_actions_adddup2(&fa, wantOut || !devnull ? out.child.Get() : devnull.Get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err.child.Get(), 2);
  // Nothing else of this process (the server's listening socket, terminal
  // sockets, PTYs) reaches the tool.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  // The child starts with an empty signal mask and with SIGPIPE at its default action, whatever
  // this process blocks or ignores.
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn does not search PATH, so program must be a full path. rc is an error number; errno
  // is not used here.
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must close its copies of the child ends; otherwise stdout and stderr would never
  // reach end-of-file and the loop would not end.
  in.child.Reset();
  out.child.Reset();
  err.child.Reset();
  if (rc != 0) {
    r.failure = errs::Error::FromErrno(rc, "fork/exec", program);
    return r;
  }

  // Feed stdin and drain both outputs together, so that neither side can
  // block the other on a full pipe.
  std::size_t sent = 0;
  // With no input, stdin is closed at once and the child reads end-of-file.
  if (input.empty()) in.parent.Reset();
  while (in.parent || out.parent || err.parent) {
    pollfd fds[3];
    int n = 0;
    int idxIn = -1, idxOut = -1, idxErr = -1;
    // Only channels that are still open are polled; each idx stays -1 for a closed one.
    if (in.parent) fds[idxIn = n++] = {in.parent.Get(), POLLOUT, 0};
    if (out.parent) fds[idxOut = n++] = {out.parent.Get(), POLLIN, 0};
    if (err.parent) fds[idxErr = n++] = {err.parent.Get(), POLLIN, 0};
    // The timeout of -1 waits indefinitely. Any error other than EINTR leaves the loop and goes
    // straight to waitpid.
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event, including POLLHUP or POLLERR, triggers a send. A hard error such as EPIPE closes
    // stdin, and so does having sent every byte.
    if (idxIn >= 0 && fds[idxIn].revents) {
      ssize_t w = ::send(in.parent.Get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (w > 0) sent += static_cast<std::size_t>(w);
      if (w < 0 && errno != EINTR && errno != EAGAIN) in.parent.Reset();
      if (sent == input.size()) in.parent.Reset();
    }
    auto drain = [](int idx, pollfd* f, Pipe& p, std::string& into) {
      // A read of 0 (end-of-file) or a real error closes the channel; EINTR is retried on the next
      // round.
      if (idx < 0 || !f[idx].revents) return;
      char buf[4096];
      ssize_t got = ::read(p.parent.Get(), buf, sizeof buf);
      if (got > 0)
        into.append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR)
        p.parent.Reset();
    };
    drain(idxOut, fds, out, r.out);
    drain(idxErr, fds, err, r.err);
  }

  int status = 0;
  // waitpid is retried after EINTR; any other error is reported instead of the exit status.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      r.failure = errs::Error::FromErrno(errno, "wait");
      return r;
    }
  }
  if (WIFEXITED(status)) {
    r.exitStatus = WEXITSTATUS(status);
    if (r.exitStatus != 0) r.failure = errs::Error(fmt::format("exit status {}", r.exitStatus));
  } else if (WIFSIGNALED(status)) {
    // Death by a signal leaves exitStatus at -1.
    r.failure = errs::Error(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  }
  return r;
}

}  // namespace keyring::detail

#include "sshx/conn.h"

#include <libssh/callbacks.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace sshx {

namespace {
constexpr uint64_t libsshRead = 4096;  // libssh's socket read size
constexpr int readsPerTurn = 64;
}  // namespace

errs::Error sessionError(ssh_session s, std::string_view fallback) {
  const char* e = s ? ssh_get_error(s) : nullptr;
  std::string text = e && *e ? e : std::string(fallback);
  return errs::Error(std::move(text));
}

std::optional<errs::Error> channelRefusal(ssh_session s) {
  const errs::Error e = sessionError(s, "channel open failed");
  // libssh words the server's refusal "Channel opening failure: channel %d
  // error (%u) %s": the reason code and the server's own description.
  const std::string& text = e.Text();
  const size_t at = text.find("error (");
  if (!text.starts_with("Channel opening failure") || at == std::string::npos) return std::nullopt;
  const char* p = text.c_str() + at + 7;
  char* end = nullptr;
  const unsigned long code = std::strtoul(p, &end, 10);
  if (end == p || *end != ')') return std::nullopt;
  std::string said(end + 1);
  while (!said.empty() && said.front() == ' ') said.erase(0, 1);
  static constexpr const char* reasons[] = {"administratively prohibited", "connect failed", "unknown channel type",
                                            "resource shortage"};
  const std::string reason =
      code >= 1 && code <= 4 ? reasons[code - 1] : fmt::format("unknown reason {}", code);
  if (said.empty()) return errs::Errorf("ssh: rejected: {}", reason);
  return errs::Errorf("ssh: rejected: {} ({})", reason, said);
}

Conn::Conn(ssh_session s, sysx::UniqueFd sock, std::shared_ptr<Conn> outer)
    : s_(s), sock_(std::move(sock)), outer_(std::move(outer)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Conn::~Conn() {
  if (thread_.joinable() && onThread()) {
    // The last owner let go from inside the loop (a callback): the loop has
    // finished with every member by now.
    thread_.detach();
    if (outer_) outer_->close();
    return;
  }
  close();
}

void Conn::start() {
  ssh_set_blocking(s_, 0);
  // The thread keeps the connection alive until its loop has ended.
  thread_ = std::thread([self = shared_from_this()]() mutable {
    self->loop();
    self.reset();
  });
}

void Conn::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.Get(), &one, sizeof one);
}

bool Conn::alive() const {
  std::lock_guard lock(mu_);
  return !dead_ && !closing_;
}

void Conn::onEnd(std::function<void(const errs::Error&)> fn) {
  std::optional<errs::Error> ended;
  {
    std::lock_guard lock(mu_);
    if (!dead_) {
      ends_.push_back(std::move(fn));
      return;
    }
    ended = err_ ? *err_ : errs::Error("connection closed");
  }
  fn(*ended);
}

errs::Error Conn::gone() const {
  std::lock_guard lock(mu_);
  return err_ ? *err_ : errs::Error("connection closed");
}

bool Conn::post(std::function<void(ssh_session)> fn) {
  {
    std::lock_guard lock(mu_);
    if (dead_ || closing_) return false;
    jobs_.push_back(std::move(fn));
  }
  wake();
  return true;
}

errs::Result<> Conn::run(std::function<void(ssh_session)> fn) {
  if (onThread()) {
    fn(s_);
    return {};
  }
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  // The job owns the promise; when the loop drops unrun jobs the promise is
  // destroyed and the future reports a broken promise.
  if (!post([fn = std::move(fn), p](ssh_session s) {
        fn(s);
        p->set_value();
      }))
    return errs::Fail(gone());
  try {
    f.get();
  } catch (const std::future_error&) {
    return errs::Fail(gone());
  }
  return {};
}

bool Conn::add(std::unique_ptr<Work> w) {
  {
    std::lock_guard lock(mu_);
    if (dead_ || closing_) {
      w->orphan();
      return false;
    }
    incoming_.push_back(std::move(w));
  }
  wake();
  return true;
}

bool Conn::lend(std::shared_ptr<Waiter> w) {
  return post([this, w = std::move(w)](ssh_session) mutable {
    if (waiter_) waiter_->released();
    waiter_ = std::move(w);
  });
}

void Conn::close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  wake();
  // From a callback on the thread itself: the loop ends after this turn, and
  // the owner's Close (or the destructor) joins it.
  if (onThread()) return;
  std::lock_guard closers(closeMu_);
  if (thread_.joinable()) {
    thread_.join();
  } else if (s_) {
    shutdown(errs::Error("connection closed"));
  }
  if (outer_) outer_->close();
  outer_.reset();
}

// Ends the session: aborts every work, disconnects and frees libssh's state and
// the socket (unless libssh has closed it already).
void Conn::shutdown(const errs::Error& err) {
  std::vector<std::unique_ptr<Work>> pending;
  std::deque<std::function<void(ssh_session)>> jobs;
  std::vector<std::function<void(const errs::Error&)>> ends;
  errs::Error why = err;
  {
    std::lock_guard lock(mu_);
    dead_ = true;
    if (!err_) err_ = err;
    why = *err_;
    pending.swap(incoming_);
    jobs.swap(jobs_);
    ends.swap(ends_);
  }
  for (auto& fn : ends) fn(why);
  for (auto& w : pending) works_.push_back(std::move(w));
  jobs.clear();  // breaks the promises of jobs that never ran
  for (auto& w : works_) w->abort(s_, err);
  works_.clear();
  if (!s_) return;
  const bool libsshClosed = ssh_get_fd(s_) == SSH_INVALID_SOCKET;
  ssh_disconnect(s_);
  ssh_free(s_);
  s_ = nullptr;
  if (libsshClosed)
    (void)sock_.Release();
  else
    sock_.Reset();
}

void Conn::loop() {
  ssh_set_counters(s_, &in_, nullptr);
  ssh_event ev = ssh_event_new();
  ssh_event_add_session(ev, s_);
  std::vector<pollfd> fds;
  std::vector<Work*> owners;
  std::optional<errs::Error> failure;
  for (;;) {
    // Take what other threads handed over.
    std::deque<std::function<void(ssh_session)>> jobs;
    {
      std::lock_guard lock(mu_);
      if (closing_) break;
      jobs.swap(jobs_);
      for (auto& w : incoming_) works_.push_back(std::move(w));
      incoming_.clear();
    }
    for (auto& j : jobs) j(s_);

    // Step everything until nothing moves.
    for (int round = 0; round < 64; ++round) {
      bool progress = false;
      for (auto& w : works_) progress |= w->step(s_);
      std::erase_if(works_, [](const auto& w) { return w->finished(); });
      if (!progress) break;
    }
    int st = ssh_get_status(s_);
    if ((st & (SSH_CLOSED | SSH_CLOSED_ERROR)) || !ssh_is_connected(s_)) {
      failure = sessionError(s_, "connection lost");
      if (failure->Text() == "") failure = errs::Error("connection lost");
      break;
    }

    fds.clear();
    owners.clear();
    fds.push_back({wake_.Get(), POLLIN, 0});
    short sev = POLLIN;
    if (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) sev |= POLLOUT;
    fds.push_back({ssh_get_fd(s_), sev, 0});
    for (auto& w : works_) {
      if (w->fd() < 0) continue;
      fds.push_back({w->fd(), w->events(), 0});
      owners.push_back(w.get());
    }
    int n = waiter_ ? waiter_->wait(fds) : ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno != EINTR) {
      failure = errs::Error::FromErrno(errno, "poll");
      break;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] auto r = ::read(wake_.Get(), &v, sizeof v);
    }
    for (size_t i = 0; i < owners.size(); ++i)
      if (fds[i + 2].revents) owners[i]->revents(fds[i + 2].revents);
    if (fds[1].revents) {
      // libssh reads at most 4 KiB per turn of its own poll: while a read
      // fills that, more is waiting, so read again before polling everything
      // (bounded, so that local sockets and posted work get their turn).
      bool lost = false;
      for (int i = 0; i < readsPerTurn; ++i) {
        uint64_t before = in_.in_bytes;
        if (ssh_event_dopoll(ev, 0) == SSH_ERROR) {
          st = ssh_get_status(s_);
          if ((st & (SSH_CLOSED | SSH_CLOSED_ERROR)) || !ssh_is_connected(s_)) {
            failure = sessionError(s_, "connection lost");
            lost = true;
            break;
          }
        }
        if (in_.in_bytes - before < libsshRead) break;
      }
      if (lost) break;
    }
  }
  ssh_event_remove_session(ev, s_);
  ssh_event_free(ev);
  ssh_set_counters(s_, nullptr, nullptr);
  shutdown(failure ? *failure : errs::Error("connection closed"));
  if (auto w = std::exchange(waiter_, nullptr)) w->released();
  // Wait for the owner's Close so that late posts fail instead of hanging.
}

// ---- relay ----

namespace {

// Largest read from a local socket, and the most channel data copied out of
// libssh at once.
constexpr size_t chunkSize = 256 * 1024;
// The channel window a relay keeps open to the server: once half of it has been
// delivered since the last grant, the window is topped up again.
// (libssh on its own keeps about 1.2 MB and tops up only below 600 KB, which
// starves a fast sender.)
constexpr uint32_t windowSize = 2 * 1024 * 1024;

// One scratch buffer per connection thread, shared by its relays (they are
// stepped one after the other). Allocated without being written, so only the
// pages a copy actually touches take memory.
char* scratch() {
  static thread_local std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(windowSize);
  return buf.get();
}

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// Pumps one channel and one local socket.
//
// Channel -> local: libssh hands each data packet to onData as it is
// decrypted (inside the loop's read of the SSH socket), which sends it
// straight to the local socket. What the socket does not take stays in
// libssh's channel buffer (in order: the callback always sees the buffer from
// its start), the relay waits for POLLOUT and then reads it out; libssh does
// not grow the window while it holds much, so the server stops sending.
//
// Local -> channel: read only when poll said so, and only as much as the
// server's window allows.
class Relay final : public Work {
 public:
  Relay(ssh_channel ch, sysx::UniqueFd fd, tunnel::RelayHooks hooks)
      : ch_(ch), fd_(std::move(fd)), hooks_(std::move(hooks)), toLocal_(std::move(hooks_.preface)) {
    prefaceLeft_ = toLocal_.size();
  }
  ~Relay() override { finish(std::nullopt); }

  bool step(ssh_session) override {
    if (done_) return false;
    if (!hooked_) hook();
    if (fail_) return end(*fail_);
    bool progress = false;
    if (hup_) {
      // The local socket is gone or was shut down both ways: hand on what it
      // still holds, then end.
      drainLocal();
      return end(std::nullopt);
    }
    // Channel -> local: the preface or a remainder first, then whatever
    // libssh kept because the socket was full.
    if (!toLocal_.empty() && writable_) {
      if (!sendLocal(toLocal_.data(), toLocal_.size(), progress)) return end(*fail_);
    }
    if (toLocal_.empty() && writable_ && held_) {
      int avail = ssh_channel_poll(ch_, 0);
      if (avail == SSH_ERROR) return end(errs::Error("channel read failed"));
      if (avail > 0) {
        char* buf = scratch();
        int n = ssh_channel_read_nonblocking(ch_, buf, static_cast<uint32_t>(std::min<size_t>(avail, chunkSize)), 0);
        if (n < 0) return end(errs::Error("channel read failed"));
        if (n > 0) {
          delivered_ += static_cast<size_t>(n);
          size_t sent = 0;
          if (!sendLocal(buf, static_cast<size_t>(n), progress, &sent)) return end(*fail_);
          if (sent < static_cast<size_t>(n)) toLocal_.assign(buf + sent, static_cast<size_t>(n) - sent);
          progress = true;
        }
      } else {
        held_ = false;
      }
    }
    if (!farEof_ && toLocal_.empty() && !held_) {
      if (farClosed_ || ssh_channel_is_eof(ch_) || ssh_channel_is_closed(ch_)) {
        int avail = ssh_channel_poll(ch_, 0);
        if (avail > 0) {
          held_ = true;  // data still ahead of the end: next turn
          progress = true;
        } else {
          farEof_ = true;
          progress = true;
        }
      } else if (!granted_ || delivered_ - grantedAt_ >= windowSize / 2) {
        grant(progress);
        if (fail_) return end(*fail_);
      }
    }
    if (farEof_ && toLocal_.empty() && !shutWr_) {
      ::shutdown(fd_.Get(), SHUT_WR);
      shutWr_ = true;
      progress = true;
    }
    // Local -> channel, only as far as the peer's window allows.
    if (!localEof_ && (farClosed_ || ssh_channel_is_closed(ch_))) {
      localEof_ = true;
    } else if (!localEof_ && readable_) {
      uint32_t win = ssh_channel_window_size(ch_);
      if (win > 0) {
        char* buf = scratch();
        size_t want = std::min<size_t>(win, chunkSize);
        ssize_t n = ::recv(fd_.Get(), buf, want, MSG_DONTWAIT);
        if (n < 0 && !wouldBlock(errno)) return end(errs::Error::FromErrno(errno, "read"));
        if (n < 0) {
          readable_ = false;
        } else if (n == 0) {
          localEof_ = true;
          ssh_channel_send_eof(ch_);
          progress = true;
        } else {
          int w = ssh_channel_write(ch_, buf, static_cast<uint32_t>(n));
          if (w != n) return end(errs::Error("channel write failed"));
          if (hooks_.toFar) *hooks_.toFar += n;
          if (static_cast<size_t>(n) < want) readable_ = false;  // drained: poll says when there is more
          progress = true;
        }
      }
    }
    if (localEof_ && farEof_ && toLocal_.empty()) return end(std::nullopt);
    return progress;
  }
  bool finished() const override { return done_; }
  void abort(ssh_session, const errs::Error& err) override { finish(err); }
  int fd() const override { return done_ ? -1 : fd_.Get(); }
  short events() const override {
    short e = 0;
    if (!writable_) e |= POLLOUT;
    if (!localEof_ && !readable_ && ssh_channel_window_size(ch_) > 0) e |= POLLIN;
    return e;
  }
  void revents(short r) override {
    if (r & (POLLHUP | POLLERR | POLLNVAL)) hup_ = true;
    if (r & POLLIN) readable_ = true;
    if (r & POLLOUT) writable_ = true;
  }
  void orphan() override {
    ch_ = nullptr;
    done_ = true;
    fd_.Reset();
  }

 private:
  // Registers the channel callbacks (on the connection thread, once the relay
  // is in the loop). Data that arrived before stays in the channel's buffer
  // and is read out by step.
  void hook() {
    hooked_ = true;
    cb_ = {};
    ssh_callbacks_init(&cb_);
    cb_.userdata = this;
    cb_.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int isStderr,
                                   void* self) -> int {
      return static_cast<Relay*>(self)->onData(static_cast<const char*>(data), len, isStderr != 0);
    };
    // A close that comes while libssh still holds data for us leaves the
    // channel looking open until the end of time; this is how we learn of it.
    cb_.channel_close_function = [](ssh_session, ssh_channel, void* self) {
      static_cast<Relay*>(self)->farClosed_ = true;
    };
    ssh_set_channel_callbacks(ch_, &cb_);
  }

  // A data packet (with anything kept from before at its front). Returns how
  // many bytes were delivered; the rest stays with libssh.
  int onData(const char* data, uint32_t len, bool isStderr) {
    if (isStderr) return static_cast<int>(len);  // a forwarded stream has none
    if (done_ || fail_ || !toLocal_.empty() || !writable_ || hup_) {
      held_ = true;
      return 0;
    }
    bool progress = false;
    size_t sent = 0;
    if (!sendLocal(data, len, progress, &sent)) return 0;  // the failure ends the relay at its next step
    delivered_ += sent;
    if (sent < len) held_ = true;
    return static_cast<int>(sent);
  }

  // Sends to the local socket and counts; marks the socket not writable when it
  // took less. On from == toLocal_, drops what was sent. False on a failure
  // (kept in fail_).
  bool sendLocal(const char* p, size_t n, bool& progress, size_t* sentOut = nullptr) {
    ssize_t sent = ::send(fd_.Get(), p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && !wouldBlock(errno)) {
      fail_ = errs::Error::FromErrno(errno, "write");
      return false;
    }
    if (sent < 0) sent = 0;
    if (static_cast<size_t>(sent) < n) writable_ = false;
    if (sent > 0) {
      progress = true;
      size_t counted = static_cast<size_t>(sent);
      if (p == toLocal_.data() && prefaceLeft_ > 0) {
        size_t pf = std::min(prefaceLeft_, counted);
        prefaceLeft_ -= pf;
        counted -= pf;
      }
      if (hooks_.toLocal && counted) *hooks_.toLocal += static_cast<int64_t>(counted);
      if (p == toLocal_.data()) toLocal_.erase(0, static_cast<size_t>(sent));
    }
    if (sentOut) *sentOut = static_cast<size_t>(sent);
    return true;
  }

  // Tops the channel window up to windowSize. libssh grows the window when a
  // read asks for more than it holds plus the window; the read itself finds
  // the buffer empty (the callback took everything) or returns what a packet
  // processed meanwhile left behind.
  void grant(bool& progress) {
    granted_ = true;
    grantedAt_ = delivered_;
    char* buf = scratch();
    int n = ssh_channel_read_timeout(ch_, buf, windowSize, 0, 0);
    if (n < 0) {
      if (!ssh_channel_is_closed(ch_)) fail_ = errs::Error("channel read failed");
      return;
    }
    if (n > 0) {
      delivered_ += static_cast<size_t>(n);
      size_t sent = 0;
      if (!sendLocal(buf, static_cast<size_t>(n), progress, &sent)) return;
      if (sent < static_cast<size_t>(n)) toLocal_.assign(buf + sent, static_cast<size_t>(n) - sent);
      progress = true;
    }
  }

  void drainLocal() {
    char* buf = scratch();
    while (!localEof_ && ch_ && !ssh_channel_is_closed(ch_)) {
      uint32_t win = ssh_channel_window_size(ch_);
      if (win == 0) return;
      ssize_t n = ::recv(fd_.Get(), buf, std::min<size_t>(win, chunkSize), MSG_DONTWAIT);
      if (n <= 0) return;
      if (ssh_channel_write(ch_, buf, static_cast<uint32_t>(n)) != n) return;
      if (hooks_.toFar) *hooks_.toFar += n;
    }
  }
  bool end(std::optional<errs::Error> err) {
    finish(std::move(err));
    return true;
  }
  void finish(std::optional<errs::Error> err) {
    if (done_) return;
    done_ = true;
    if (ch_) {
      if (hooked_) ssh_remove_channel_callbacks(ch_, &cb_);
      ssh_channel_close(ch_);
      ssh_channel_free(ch_);
      ch_ = nullptr;
    }
    fd_.Reset();
    if (hooks_.done) hooks_.done(std::move(err));
  }

  ssh_channel ch_;
  sysx::UniqueFd fd_;
  tunnel::RelayHooks hooks_;
  ssh_channel_callbacks_struct cb_{};
  std::string toLocal_;  // the preface, or what the local socket did not take
  size_t prefaceLeft_ = 0;
  size_t delivered_ = 0;  // channel bytes taken out of libssh
  size_t grantedAt_ = 0;  // delivered_ when the window was last topped up
  std::optional<errs::Error> fail_;
  bool hooked_ = false;
  bool held_ = true;  // libssh may hold channel data for us (at first: what came before the hook)
  bool granted_ = false;
  bool farClosed_ = false;  // the server closed the channel
  bool readable_ = true, writable_ = true;  // as the last poll or I/O left them
  bool farEof_ = false, localEof_ = false, shutWr_ = false, hup_ = false, done_ = false;
};

}  // namespace

std::unique_ptr<Work> makeRelay(ssh_channel ch, sysx::UniqueFd local, tunnel::RelayHooks hooks) {
  return std::make_unique<Relay>(ch, std::move(local), std::move(hooks));
}

}  // namespace sshx

#include "sshx/conn.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace sshx {

errs::Error SessionError(ssh_session s, std::string_view fallback) {
  const char* e = s ? ssh_get_error(s) : nullptr;
  std::string text = e && *e ? e : std::string(fallback);
  return errs::Error(std::move(text));
}

Conn::Conn(ssh_session s, sysx::UniqueFd sock, std::shared_ptr<Conn> outer)
    : s_(s), sock_(std::move(sock)), outer_(std::move(outer)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Conn::~Conn() {
  if (thread_.joinable() && OnThread()) {
    // The last owner let go from inside the loop (a callback): the loop has
    // finished with every member by now.
    thread_.detach();
    if (outer_) outer_->Close();
    return;
  }
  Close();
}

void Conn::Start() {
  ssh_set_blocking(s_, 0);
  // The thread keeps the connection alive until its loop has ended.
  thread_ = std::thread([self = shared_from_this()]() mutable {
    self->Loop();
    self.reset();
  });
}

void Conn::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

bool Conn::Alive() const {
  std::lock_guard lock(mu_);
  return !dead_ && !closing_;
}

errs::Error Conn::Gone() const {
  std::lock_guard lock(mu_);
  return err_ ? *err_ : errs::Error("connection closed");
}

bool Conn::Post(std::function<void(ssh_session)> fn) {
  {
    std::lock_guard lock(mu_);
    if (dead_ || closing_) return false;
    jobs_.push_back(std::move(fn));
  }
  Wake();
  return true;
}

errs::Result<> Conn::Run(std::function<void(ssh_session)> fn) {
  if (OnThread()) {
    fn(s_);
    return {};
  }
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  // The job owns the promise; when the loop drops unrun jobs the promise is
  // destroyed and the future reports a broken promise.
  if (!Post([fn = std::move(fn), p](ssh_session s) {
        fn(s);
        p->set_value();
      }))
    return errs::fail(Gone());
  try {
    f.get();
  } catch (const std::future_error&) {
    return errs::fail(Gone());
  }
  return {};
}

bool Conn::Add(std::unique_ptr<Work> w) {
  {
    std::lock_guard lock(mu_);
    if (dead_ || closing_) {
      w->Orphan();
      return false;
    }
    incoming_.push_back(std::move(w));
  }
  Wake();
  return true;
}

void Conn::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  Wake();
  // From a callback on the thread itself: the loop ends after this turn, and
  // the owner's Close (or the destructor) joins it.
  if (OnThread()) return;
  std::lock_guard closers(close_mu_);
  if (thread_.joinable()) {
    thread_.join();
  } else if (s_) {
    Shutdown(errs::Error("connection closed"));
  }
  if (outer_) outer_->Close();
  outer_.reset();
}

// Ends the session: aborts every work, disconnects and frees libssh's state and
// the socket (unless libssh has closed it already).
void Conn::Shutdown(const errs::Error& err) {
  std::vector<std::unique_ptr<Work>> pending;
  std::deque<std::function<void(ssh_session)>> jobs;
  {
    std::lock_guard lock(mu_);
    dead_ = true;
    if (!err_) err_ = err;
    pending.swap(incoming_);
    jobs.swap(jobs_);
  }
  for (auto& w : pending) works_.push_back(std::move(w));
  jobs.clear();  // breaks the promises of jobs that never ran
  for (auto& w : works_) w->Abort(s_, err);
  works_.clear();
  if (!s_) return;
  const bool libssh_closed = ssh_get_fd(s_) == SSH_INVALID_SOCKET;
  ssh_disconnect(s_);
  ssh_free(s_);
  s_ = nullptr;
  if (libssh_closed)
    (void)sock_.release();
  else
    sock_.reset();
}

void Conn::Loop() {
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
      for (auto& w : works_) progress |= w->Step(s_);
      std::erase_if(works_, [](const auto& w) { return w->Finished(); });
      if (!progress) break;
    }
    int st = ssh_get_status(s_);
    if ((st & (SSH_CLOSED | SSH_CLOSED_ERROR)) || !ssh_is_connected(s_)) {
      failure = SessionError(s_, "connection lost");
      if (failure->text() == "") failure = errs::Error("connection lost");
      break;
    }

    fds.clear();
    owners.clear();
    fds.push_back({wake_.get(), POLLIN, 0});
    short sev = POLLIN;
    if (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) sev |= POLLOUT;
    fds.push_back({ssh_get_fd(s_), sev, 0});
    for (auto& w : works_) {
      if (w->Fd() < 0) continue;
      fds.push_back({w->Fd(), w->Events(), 0});
      owners.push_back(w.get());
    }
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno != EINTR) {
      failure = errs::Error::from_errno(errno, "poll");
      break;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] auto r = ::read(wake_.get(), &v, sizeof v);
    }
    for (size_t i = 0; i < owners.size(); ++i)
      if (fds[i + 2].revents) owners[i]->Revents(fds[i + 2].revents);
    if (fds[1].revents) {
      if (ssh_event_dopoll(ev, 0) == SSH_ERROR) {
        st = ssh_get_status(s_);
        if ((st & (SSH_CLOSED | SSH_CLOSED_ERROR)) || !ssh_is_connected(s_)) {
          failure = SessionError(s_, "connection lost");
          break;
        }
      }
    }
  }
  ssh_event_remove_session(ev, s_);
  ssh_event_free(ev);
  Shutdown(failure ? *failure : errs::Error("connection closed"));
  // Wait for the owner's Close so that late posts fail instead of hanging.
}

// ---- relay ----

namespace {

constexpr size_t kChunk = 256 * 1024;

// One scratch buffer per connection thread, shared by its relays (they are
// stepped one after the other), so an idle relay holds no buffer of its own.
char* scratch() {
  static thread_local std::vector<char> buf(kChunk);
  return buf.data();
}

class Relay final : public Work {
 public:
  Relay(ssh_channel ch, sysx::UniqueFd fd, tunnel::RelayHooks hooks)
      : ch_(ch), fd_(std::move(fd)), hooks_(std::move(hooks)), to_local_(std::move(hooks_.preface)) {
    preface_left_ = to_local_.size();
  }
  ~Relay() override { Finish(nullptr, std::nullopt); }

  bool Step(ssh_session) override {
    if (done_) return false;
    bool progress = false;
    if (hup_) {
      // The local socket is gone or was shut down both ways: hand on what it
      // still holds, then end.
      DrainLocal();
      return End(std::nullopt);
    }
    // Channel -> local. What the socket does not take at once waits in
    // to_local_, and the channel is not read again until it has gone.
    if (!to_local_.empty()) {
      ssize_t n = ::send(fd_.get(), to_local_.data(), to_local_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return End(errs::Error::from_errno(errno, "write"));
      if (n > 0) {
        size_t counted = static_cast<size_t>(n);
        if (preface_left_ > 0) {
          size_t p = std::min(preface_left_, counted);
          preface_left_ -= p;
          counted -= p;
        }
        if (hooks_.to_local && counted) *hooks_.to_local += static_cast<int64_t>(counted);
        to_local_.erase(0, static_cast<size_t>(n));
        progress = true;
      }
    }
    if (to_local_.empty() && !far_eof_) {
      int avail = ssh_channel_poll(ch_, 0);
      if (avail == SSH_ERROR) return End(errs::Error("channel read failed"));
      if (avail == SSH_EOF) {
        far_eof_ = true;
        progress = true;
      } else if (avail > 0) {
        char* buf = scratch();
        int n = ssh_channel_read_nonblocking(ch_, buf, static_cast<uint32_t>(std::min<size_t>(avail, kChunk)), 0);
        if (n < 0) return End(errs::Error("channel read failed"));
        if (n > 0) {
          progress = true;
          ssize_t sent = ::send(fd_.get(), buf, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return End(errs::Error::from_errno(errno, "write"));
          if (sent < 0) sent = 0;
          if (hooks_.to_local && sent > 0) *hooks_.to_local += static_cast<int64_t>(sent);
          if (sent < n) to_local_.assign(buf + sent, static_cast<size_t>(n - sent));
        }
      } else if (ssh_channel_is_closed(ch_)) {
        far_eof_ = true;
        progress = true;
      }
    }
    if (far_eof_ && to_local_.empty() && !shut_wr_) {
      ::shutdown(fd_.get(), SHUT_WR);
      shut_wr_ = true;
      progress = true;
    }
    // Local -> channel, only as far as the peer's window allows.
    if (!local_eof_ && !ssh_channel_is_closed(ch_)) {
      uint32_t win = ssh_channel_window_size(ch_);
      if (win > 0) {
        char* buf = scratch();
        ssize_t n = ::recv(fd_.get(), buf, std::min<size_t>(win, kChunk), MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          return End(errs::Error::from_errno(errno, "read"));
        if (n == 0) {
          local_eof_ = true;
          ssh_channel_send_eof(ch_);
          progress = true;
        } else if (n > 0) {
          int w = ssh_channel_write(ch_, buf, static_cast<uint32_t>(n));
          if (w != n) return End(errs::Error("channel write failed"));
          if (hooks_.to_far) *hooks_.to_far += n;
          progress = true;
        }
      }
    } else if (!local_eof_ && ssh_channel_is_closed(ch_)) {
      local_eof_ = true;
    }
    if (local_eof_ && far_eof_ && to_local_.empty()) return End(std::nullopt);
    return progress;
  }
  bool Finished() const override { return done_; }
  void Abort(ssh_session, const errs::Error& err) override { Finish(nullptr, err); }
  int Fd() const override { return done_ ? -1 : fd_.get(); }
  short Events() const override {
    short e = 0;
    if (!to_local_.empty()) e |= POLLOUT;
    if (!local_eof_ && ssh_channel_window_size(ch_) > 0) e |= POLLIN;
    return e;
  }
  void Revents(short r) override {
    if (r & (POLLHUP | POLLERR | POLLNVAL)) hup_ = true;
  }
  void Orphan() override {
    ch_ = nullptr;
    done_ = true;
    fd_.reset();
  }

 private:
  void DrainLocal() {
    char* buf = scratch();
    while (!local_eof_ && ch_ && !ssh_channel_is_closed(ch_)) {
      uint32_t win = ssh_channel_window_size(ch_);
      if (win == 0) return;
      ssize_t n = ::recv(fd_.get(), buf, std::min<size_t>(win, kChunk), MSG_DONTWAIT);
      if (n <= 0) return;
      if (ssh_channel_write(ch_, buf, static_cast<uint32_t>(n)) != n) return;
      if (hooks_.to_far) *hooks_.to_far += n;
    }
  }
  bool End(std::optional<errs::Error> err) {
    Finish(nullptr, std::move(err));
    return true;
  }
  void Finish(ssh_session, std::optional<errs::Error> err) {
    if (done_) return;
    done_ = true;
    if (ch_) {
      ssh_channel_close(ch_);
      ssh_channel_free(ch_);
      ch_ = nullptr;
    }
    fd_.reset();
    if (hooks_.done) hooks_.done(std::move(err));
  }

  ssh_channel ch_;
  sysx::UniqueFd fd_;
  tunnel::RelayHooks hooks_;
  std::string to_local_;
  size_t preface_left_ = 0;
  bool far_eof_ = false, local_eof_ = false, shut_wr_ = false, hup_ = false, done_ = false;
};

}  // namespace

std::unique_ptr<Work> MakeRelay(ssh_channel ch, sysx::UniqueFd local, tunnel::RelayHooks hooks) {
  return std::make_unique<Relay>(ch, std::move(local), std::move(hooks));
}

}  // namespace sshx

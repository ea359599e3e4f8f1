#include "sshx/shell.h"

#include <libssh/callbacks.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>

#include "sshx/conn.h"

namespace sshx {

const errs::Error ErrClosedPipe = errs::Error::sentinel("io: read/write on closed pipe");
const errs::Error ErrRunCanceled = errs::Error::sentinel("run canceled");

namespace {

constexpr size_t kChunk = 64 * 1024;

// Reads what the channel holds on both streams into sink; false on a read
// failure. Sets `moved` when anything arrived.
bool drain(ssh_channel ch, const std::function<void(std::string_view)>& sink, bool& moved) {
  char buf[kChunk];
  for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
    for (;;) {
      int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, is_stderr);
      if (n == SSH_ERROR) return false;
      if (n <= 0) break;
      moved = true;
      sink(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  return true;
}

// Opens a session channel on the connection thread.
errs::Result<ssh_channel> open_session(Conn& c, std::stop_token stop = {}) {
  ssh_channel ch = nullptr;
  auto r = c.Await<ssh_channel>([&ch, stop](ssh_session s) -> std::optional<errs::Result<ssh_channel>> {
    if (!ch) ch = ssh_channel_new(s);
    if (!ch) return errs::Result<ssh_channel>(errs::fail(SessionError(s)));
    if (stop.stop_requested()) {
      ssh_channel_free(ch);
      ch = nullptr;
      return errs::Result<ssh_channel>(errs::fail(ErrRunCanceled));
    }
    int rc = ssh_channel_open_session(ch);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc != SSH_OK) {
      auto e = SessionError(s, "channel open failed");
      ssh_channel_free(ch);
      ch = nullptr;
      return errs::Result<ssh_channel>(errs::fail(e));
    }
    return errs::Result<ssh_channel>(std::exchange(ch, nullptr));
  });
  return r;
}

// Repeats a channel request until the server has answered: true for success,
// false for a refusal; a failure only when the connection ended.
errs::Result<bool> request(Conn& c, std::function<int(ssh_session)> op) {
  return c.Await<bool>([op](ssh_session s) -> std::optional<errs::Result<bool>> {
    int rc = op(s);
    if (rc == SSH_AGAIN) return std::nullopt;
    return errs::Result<bool>(rc == SSH_OK);
  });
}

void close_channel(Conn& c, ssh_channel ch) {
  (void)c.Run([ch](ssh_session) {
    ssh_channel_close(ch);
    ssh_channel_free(ch);
  });
}

}  // namespace

// What a Stream and its thread-side work share. Fields marked (thread) are
// touched only on the connection thread.
struct ShellState {
  ssh_channel ch = nullptr;  // (thread) null once closed
  OutputFunc out;
  // Waiting for the end.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::optional<errs::Error> err;
  // The write in progress (thread).
  std::string pending;
  size_t written = 0;
  std::shared_ptr<std::promise<errs::Result<size_t>>> write_done;
  std::atomic<bool> abort_write{false};
  std::atomic<bool> close_requested{false};

  void end(std::optional<errs::Error> e) {
    std::lock_guard lock(mu);
    if (ended) return;
    ended = true;
    err = std::move(e);
    cv.notify_all();
  }
  void finish_write(errs::Result<size_t> r) {
    if (!write_done) return;
    write_done->set_value(std::move(r));
    write_done.reset();
    pending.clear();
    written = 0;
  }
};

namespace {

class ShellWork final : public Work {
 public:
  explicit ShellWork(std::shared_ptr<ShellState> st) : st_(std::move(st)) {}
  bool Step(ssh_session) override {
    if (done_) return false;
    ShellState& st = *st_;
    if (st.write_done && st.abort_write) st.finish_write(errs::fail(ErrClosedPipe));
    if (st.close_requested) {
      Release();
      st.end(std::nullopt);
      return true;
    }
    if (ended_) {
      if (st.write_done) st.finish_write(errs::fail(errs::Error("EOF")));
      return false;
    }
    bool moved = false;
    if (!drain(st.ch, st.out, moved)) {
      Release();
      st.end(errs::Error("shell channel read failed"));
      return true;
    }
    if (st.write_done && !ssh_channel_is_closed(st.ch)) {
      uint32_t win = ssh_channel_window_size(st.ch);
      size_t left = st.pending.size() - st.written;
      if (win > 0 && left > 0) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>({left, static_cast<size_t>(win), kChunk}));
        int w = ssh_channel_write(st.ch, st.pending.data() + st.written, n);
        if (w < 0) {
          st.finish_write(errs::fail(errs::Error("shell channel write failed")));
        } else {
          st.written += static_cast<size_t>(w);
          moved |= w > 0;
        }
      }
      if (st.write_done && st.written == st.pending.size()) st.finish_write(st.pending.size());
    }
    if (ssh_channel_is_closed(st.ch)) {
      if (st.write_done) st.finish_write(errs::fail(errs::Error("EOF")));
      st.end(std::nullopt);
      ended_ = true;
      return true;
    }
    return moved;
  }
  // Stays registered after the shell ended (until Close) so that a later
  // Resize or Write finds the channel state; it holds no buffers by then.
  bool Finished() const override { return done_; }
  void Abort(ssh_session, const errs::Error& err) override {
    if (done_) return;
    st_->finish_write(errs::fail(err));
    Release();
    st_->end(err);
  }
  void Orphan() override { done_ = true; }

 private:
  void Release() {
    if (st_->ch) {
      ssh_channel_close(st_->ch);
      ssh_channel_free(st_->ch);
      st_->ch = nullptr;
    }
    st_->finish_write(errs::fail(ErrClosedPipe));
    done_ = true;
  }
  std::shared_ptr<ShellState> st_;
  bool done_ = false;
  bool ended_ = false;
};

}  // namespace

Stream::Stream(std::shared_ptr<Conn> conn, std::shared_ptr<ShellState> st, bool pty)
    : conn_(std::move(conn)), st_(std::move(st)), pty_(pty) {}

Stream::~Stream() { (void)Close(); }

errs::Result<size_t> Stream::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return errs::fail(ErrClosedPipe);
  if (data.empty()) return size_t{0};
  auto p = std::make_shared<std::promise<errs::Result<size_t>>>();
  auto f = p->get_future();
  auto st = st_;
  std::string copy(data);
  if (!conn_->Post([st, p, copy = std::move(copy)](ssh_session) mutable {
        if (!st->ch || st->abort_write) {
          p->set_value(errs::fail(st->ch ? ErrClosedPipe : errs::Error("EOF")));
          return;
        }
        st->pending = std::move(copy);
        st->written = 0;
        st->write_done = p;
      }))
    return errs::fail(conn_->Gone());
  try {
    return f.get();
  } catch (const std::future_error&) {
    return errs::fail(conn_->Gone());
  }
}

errs::Result<> Stream::Resize(int rows, int cols) {
  std::lock_guard lock(mu_);
  if (closed_ || !pty_ || rows <= 0 || cols <= 0) return {};
  auto st = st_;
  int rc = SSH_OK;
  auto r = conn_->Run([&](ssh_session) {
    if (st->ch) rc = ssh_channel_change_pty_size(st->ch, cols, rows);
  });
  if (!r) return r;
  if (rc == SSH_ERROR) return errs::fail(errs::Error("window change failed"));
  return {};
}

errs::Result<> Stream::Wait() {
  std::unique_lock lock(st_->mu);
  st_->cv.wait(lock, [&] { return st_->ended; });
  if (st_->err) return errs::fail(*st_->err);
  return {};
}

errs::Result<> Stream::Close() {
  // Abort a write that waits for the window before taking the lock it holds.
  st_->abort_write = true;
  (void)conn_->Post([](ssh_session) {});  // wakes the loop
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  st_->close_requested = true;
  auto r = conn_->Run([st = st_](ssh_session) {
    if (st->ch) ssh_channel_send_eof(st->ch);
  });
  if (!r) {
    st_->end(conn_->Gone());
    return {};
  }
  // The work closes the channel on its next step.
  (void)conn_->Post([](ssh_session) {});
  return {};
}

errs::Result<std::unique_ptr<Stream>> OpenShell(Client& client, OutputFunc out, int rows, int cols,
                                                const std::string& startup,
                                                const std::map<std::string, std::string>& env) {
  Conn& c = *client.conn();
  auto ch = open_session(c);
  if (!ch) return errs::fail(errs::errorf("open session: {}", ch.error()));
  ssh_channel chan = *ch;
  // Neither a refused variable nor a refused PTY is a failure; a connection
  // that ended meanwhile fails the shell request below.
  for (const auto& [name, value] : env)
    (void)request(c, [chan, name, value](ssh_session) {
      return ssh_channel_request_env(chan, name.c_str(), value.c_str());
    });
  if (rows <= 0 || cols <= 0) rows = kDefaultRows, cols = kDefaultCols;
  auto pty = request(c, [chan, rows, cols](ssh_session) {
    return ssh_channel_request_pty_size(chan, kTermType, cols, rows);
  });
  const bool granted = pty && *pty;
  auto shell = request(c, [chan](ssh_session) { return ssh_channel_request_shell(chan); });
  if (!shell) return errs::fail(errs::errorf("start shell: {}", shell.error()));
  if (!*shell) {
    close_channel(c, chan);
    return errs::fail(errs::errorf("start shell: {}", errs::Error("ssh: shell request refused")));
  }
  auto st = std::make_shared<ShellState>();
  st->out = std::move(out);
  st->ch = chan;
  if (!c.Add(std::make_unique<ShellWork>(st))) return errs::fail(errs::errorf("start shell: {}", c.Gone()));
  auto stream = std::make_unique<Stream>(client.conn(), st, granted);
  if (!startup.empty()) (void)stream->Write(startup + "\n");
  return stream;
}

namespace {

struct RunState {
  std::string output;  // (thread) both streams, in the order the bytes arrive
  ssh_channel_callbacks_struct callbacks{};
  std::promise<void> done;
  std::atomic<bool> cancel{false};
  std::optional<errs::Error> error;
  std::optional<int> exit_status;
  std::string exit_signal;  // (thread) the signal's name without "SIG", when the server sent one
  std::string exit_message;  // (thread) the server's words on it
};

// The failure of a command that a signal ended, worded as for an exit status:
// the status is 128 plus the signal's number where the name is a known one.
errs::Error signalled(const std::string& name, const std::string& message) {
  static const std::map<std::string, int, std::less<>> numbers = {
      {"ABRT", 6}, {"ALRM", 14}, {"FPE", 8},   {"HUP", 1},   {"ILL", 4},   {"INT", 2},   {"KILL", 9},
      {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11}, {"TERM", 15}, {"USR1", 10}, {"USR2", 12},
  };
  auto it = numbers.find(name);
  std::string text = fmt::format("process exited with status {} from signal {}", 128 + (it == numbers.end() ? 0 : it->second), name);
  if (!message.empty()) text += fmt::format(". Reason was: {}", message);
  return errs::Error(std::move(text));
}

class RunWork final : public Work {
 public:
  RunWork(ssh_channel ch, std::shared_ptr<RunState> st) : ch_(ch), st_(std::move(st)) {}
  bool Step(ssh_session) override {
    if (done_) return false;
    bool moved = false;
    if (!drain(ch_, [this](std::string_view d) { st_->output.append(d); }, moved))
      return Finish(errs::Error("wait: connection lost"));
    if (st_->cancel) {
      // Stop the remote command too, not only our wait for it.
      ssh_channel_request_send_signal(ch_, "TERM");
      return Finish(ErrRunCanceled);
    }
    if (ssh_channel_is_closed(ch_) || (ssh_channel_is_eof(ch_) && ssh_channel_get_exit_status(ch_) != -1 &&
                                       ssh_channel_poll(ch_, 0) == SSH_EOF)) {
      int status = ssh_channel_get_exit_status(ch_);
      if (status < 0 && !st_->exit_signal.empty()) return Finish(signalled(st_->exit_signal, st_->exit_message));
      if (status < 0) return Finish(errs::Error("wait: remote command exited without exit status or exit signal"));
      st_->exit_status = status;
      if (status != 0) return Finish(errs::errorf("process exited with status {}", status));
      return Finish(std::nullopt);
    }
    return moved;
  }
  bool Finished() const override { return done_; }
  void Abort(ssh_session, const errs::Error& err) override {
    if (done_) return;
    ch_ = nullptr;  // freed with the session
    Finish(err);
  }
  void Orphan() override { done_ = true; }

 private:
  bool Finish(std::optional<errs::Error> e) {
    if (done_) return false;
    done_ = true;
    if (ch_) {
      // libssh keeps a freed channel until the server's close arrives, and
      // would still hand it data: detach the output first.
      ssh_remove_channel_callbacks(ch_, &st_->callbacks);
      ssh_channel_close(ch_);
      ssh_channel_free(ch_);
      ch_ = nullptr;
    }
    st_->error = std::move(e);
    st_->done.set_value();
    return true;
  }
  ssh_channel ch_;
  std::shared_ptr<RunState> st_;
  bool done_ = false;
};

}  // namespace

RunResult Run(Client& client, const std::string& command, std::stop_token stop) {
  RunResult res;
  Conn& c = *client.conn();
  auto conn = client.conn();
  // A stop request wakes the connection thread, which then notices it.
  auto st = std::make_shared<RunState>();
  std::stop_callback wake(stop, [st, conn] {
    st->cancel = true;
    (void)conn->Post([](ssh_session) {});
  });
  auto ch = open_session(c, stop);
  if (!ch) {
    res.error = ch.error();
    return res;
  }
  ssh_channel chan = *ch;
  auto exec = c.Await<bool>([chan, st, command](ssh_session) -> std::optional<errs::Result<bool>> {
    if (st->cancel) return errs::Result<bool>(errs::fail(ErrRunCanceled));
    if (st->callbacks.size == 0) {
      // Output is taken as each data message is handled, so standard output
      // and standard error keep their order of arrival.
      ssh_callbacks_init(&st->callbacks);
      st->callbacks.userdata = st.get();
      st->callbacks.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int,
                                               void* user) -> int {
        static_cast<RunState*>(user)->output.append(static_cast<const char*>(data), len);
        return static_cast<int>(len);
      };
      st->callbacks.channel_exit_signal_function = [](ssh_session, ssh_channel, const char* signal, int,
                                                      const char* errmsg, const char*, void* user) {
        auto* rs = static_cast<RunState*>(user);
        rs->exit_signal = signal ? signal : "";
        rs->exit_message = errmsg ? errmsg : "";
      };
      ssh_set_channel_callbacks(chan, &st->callbacks);
    }
    int rc = ssh_channel_request_exec(chan, command.c_str());
    if (rc == SSH_AGAIN) return std::nullopt;
    return errs::Result<bool>(rc == SSH_OK);
  });
  if (!exec || !*exec) {
    (void)c.Run([chan, st](ssh_session) {
      if (st->callbacks.size != 0) ssh_remove_channel_callbacks(chan, &st->callbacks);
      ssh_channel_close(chan);
      ssh_channel_free(chan);
    });
    res.error = exec ? errs::Error("ssh: command request refused") : exec.error();
    return res;
  }
  auto done = st->done.get_future();
  if (!c.Add(std::make_unique<RunWork>(chan, st))) {
    res.error = c.Gone();
    return res;
  }
  done.wait();
  res.output = std::move(st->output);
  res.error = std::move(st->error);
  res.exit_status = st->exit_status;
  return res;
}

}  // namespace sshx

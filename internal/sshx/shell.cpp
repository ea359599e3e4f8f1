#include "sshx/shell.h"

#include <libssh/callbacks.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>

#include "sshx/conn.h"

namespace sshx {

const errs::Error ErrClosedPipe = errs::Error::Sentinel("io: read/write on closed pipe");
const errs::Error ErrRunCanceled = errs::Error::Sentinel("run canceled");
const errs::Error ErrWriteFailed = errs::Error::Sentinel("shell channel write failed");

namespace {

constexpr size_t chunkSize = 64 * 1024;

// Reads what the channel holds on both streams into sink; false on a read
// failure. Sets `moved` when anything arrived.
bool drain(ssh_channel ch, const std::function<void(std::string_view)>& sink, bool& moved) {
  char buf[chunkSize];
  for (int isStderr = 0; isStderr < 2; ++isStderr) {
    for (;;) {
      int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, isStderr);
      if (n == SSH_ERROR) return false;
      if (n <= 0) break;
      moved = true;
      sink(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  return true;
}

// Opens a session channel on the connection thread.
errs::Result<ssh_channel> openSession(Conn& c, std::stop_token stop = {}) {
  ssh_channel ch = nullptr;
  auto r = c.await<ssh_channel>([&ch, stop](ssh_session s) -> std::optional<errs::Result<ssh_channel>> {
    if (!ch) ch = ssh_channel_new(s);
    if (!ch) return errs::Result<ssh_channel>(errs::Fail(sessionError(s)));
    if (stop.stop_requested()) {
      ssh_channel_free(ch);
      ch = nullptr;
      return errs::Result<ssh_channel>(errs::Fail(ErrRunCanceled));
    }
    int rc = ssh_channel_open_session(ch);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc != SSH_OK) {
      auto e = sessionError(s, "channel open failed");
      ssh_channel_free(ch);
      ch = nullptr;
      return errs::Result<ssh_channel>(errs::Fail(e));
    }
    return errs::Result<ssh_channel>(std::exchange(ch, nullptr));
  });
  return r;
}

// Repeats a channel request until the server has answered: true for success,
// false for a refusal; a failure only when the connection ended.
errs::Result<bool> request(Conn& c, std::function<int(ssh_session)> op) {
  return c.await<bool>([op](ssh_session s) -> std::optional<errs::Result<bool>> {
    int rc = op(s);
    if (rc == SSH_AGAIN) return std::nullopt;
    return errs::Result<bool>(rc == SSH_OK);
  });
}

}  // namespace

// One piece of input waiting for the shell.
struct ShellInput {
  std::string data;
  size_t at = 0;         // written so far
  bool counted = false;  // it counts in ShellState::inputBytes (Input's)
  std::shared_ptr<std::promise<errs::Result<size_t>>> done;  // Write's, which waits for it
};

// What a Stream and its thread-side work share. Fields marked (thread) are
// touched only on the connection thread.
struct ShellState {
  std::weak_ptr<Conn> conn;
  ssh_channel ch = nullptr;  // (thread) null once closed
  OutputFunc out;            // (thread) dropped once the shell has ended
  ResumeFunc resume;         // handed to out; holds this state weakly
  std::atomic<uint64_t> resumes{0};  // calls of resume so far
  // Waiting for the end.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::optional<errs::Error> err;
  EndFunc onEnd;  // guarded by mu; called once, at the end
  // Input waiting to be written, oldest first (thread).
  std::deque<ShellInput> input;
  std::atomic<size_t> inputBytes{0};  // Input's bytes not yet written
  ResumeFunc inputRoom;               // (thread) called once inputBytes is below inputLimit again
  std::atomic<bool> abortWrite{false};
  std::atomic<bool> closeRequested{false};

  // Wakes the connection thread.
  void wake() {
    if (auto c = conn.lock()) (void)c->post([](ssh_session) {});
  }
  void end(std::optional<errs::Error> e) {
    EndFunc fn;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      err = std::move(e);
      cv.notify_all();
      fn = std::move(onEnd);
    }
    // err is not changed again once ended is set.
    if (fn) fn(err);
  }
  // Gives up every waiting input: a Write's fails with why; an Input's room
  // callback is called, so that nobody waits for room that will never come.
  void dropInput(const errs::Error& why) {
    for (auto& in : input) {
      if (in.done) in.done->set_value(errs::Fail(why));
      if (in.counted) inputBytes -= in.data.size() - in.at;
    }
    input.clear();
    giveRoom();
  }
  void giveRoom() {
    if (!inputRoom) return;
    ResumeFunc room = std::move(inputRoom);
    inputRoom = nullptr;
    room();
  }
};

namespace {

// Runs one shell channel: its input (the write in progress), its end, and its
// output.
//
// Output. libssh hands every data packet to onData as it is decrypted, with
// all that the packet's stream (standard output or error) holds, and keeps
// what onData does not take. While the sink takes everything, output goes
// straight through. Once it took less, everything after waits in libssh's two
// stream buffers, which libssh stops refilling by not opening the channel's
// window again; `held_` keeps which stream each waiting run of bytes came
// from, in the order they came, so that the two streams stay in that order.
// Once the sink has been resumed, the next step offers what waits again, the
// oldest run first (read out of libssh, see deliver); when the sink has taken
// it all, output goes straight through again.
class ShellWork final : public Work {
 public:
  explicit ShellWork(std::shared_ptr<ShellState> st) : st_(std::move(st)) {}

  // Registers the channel callbacks; on the connection thread, before the
  // shell is started.
  void hook() {
    cb_ = {};
    ssh_callbacks_init(&cb_);
    cb_.userdata = this;
    cb_.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int isStderr,
                                   void* self) -> int {
      return static_cast<ShellWork*>(self)->onData(static_cast<const char*>(data), len, isStderr ? 1 : 0);
    };
    // A close that comes while libssh still holds output leaves the channel
    // looking open; this is how it is learnt.
    cb_.channel_close_function = [](ssh_session, ssh_channel, void* self) {
      static_cast<ShellWork*>(self)->farClosed_ = true;
    };
    ssh_set_channel_callbacks(st_->ch, &cb_);
    hooked_ = true;
  }

  bool step(ssh_session) override {
    if (done_) return false;
    ShellState& st = *st_;
    if (st.abortWrite && !st.input.empty()) st.dropInput(ErrClosedPipe);
    if (st.closeRequested) {
      release();
      st.end(std::nullopt);
      return true;
    }
    if (ended_) {
      st.dropInput(errs::Error("EOF"));
      return false;
    }
    bool moved = false;
    if (!deliver(moved)) {
      release();
      st.end(errs::Error("shell channel read failed"));
      return true;
    }
    if (!writeInput(moved)) {
      release();
      st.end(ErrWriteFailed);
      return true;
    }
    if (st.inputBytes.load() < inputLimit) st.giveRoom();
    // The shell has ended once the channel is closed and the sink has taken
    // everything.
    if ((farClosed_ || ssh_channel_is_closed(st.ch)) && held_.empty() && carry_.empty()) {
      st.dropInput(errs::Error("EOF"));
      st.out = nullptr;
      st.end(std::nullopt);
      ended_ = true;
      return true;
    }
    return moved;
  }
  // Stays registered after the shell ended (until Close) so that a later
  // Resize or Write finds the channel state; it holds no buffers by then.
  bool finished() const override { return done_; }
  void abort(ssh_session, const errs::Error& err) override {
    if (done_) return;
    st_->dropInput(err);
    release();
    st_->end(err);
  }
  void orphan() override { done_ = true; }

 private:
  struct Held {
    int stream;  // 0: standard output, 1: standard error
    size_t size;
  };

  // A data packet; `data` is all that libssh holds for its stream. Returns how
  // much of it the sink took.
  int onData(const char* data, uint32_t len, int stream) {
    if (len > inLibssh_[stream]) {
      size_t fresh = len - inLibssh_[stream];
      if (!held_.empty() && held_.back().stream == stream)
        held_.back().size += fresh;
      else
        held_.push_back({stream, fresh});
      inLibssh_[stream] = len;
    }
    if (held_.empty() || !carry_.empty() || held_.front().stream != stream || !ready()) return 0;
    Held& front = held_.front();
    size_t took = offer(data, front.size);
    inLibssh_[stream] -= took;
    front.size -= took;
    if (front.size == 0) held_.pop_front();
    return static_cast<int>(took);
  }

  // Writes waiting input, oldest first, as far as the server's window
  // allows. False when a write failed (that piece is given up).
  bool writeInput(bool& moved) {
    ShellState& st = *st_;
    while (!st.input.empty() && !ssh_channel_is_closed(st.ch)) {
      ShellInput& in = st.input.front();
      const uint32_t win = ssh_channel_window_size(st.ch);
      if (win == 0) break;
      const size_t left = in.data.size() - in.at;
      const auto n = static_cast<uint32_t>(std::min<size_t>({left, static_cast<size_t>(win), chunkSize}));
      int w = ssh_channel_write(st.ch, in.data.data() + in.at, n);
      if (w < 0) {
        if (in.done) in.done->set_value(errs::Fail(ErrWriteFailed));
        if (in.counted) st.inputBytes -= left;
        st.input.pop_front();
        return false;
      }
      in.at += static_cast<size_t>(w);
      if (in.counted) st.inputBytes -= static_cast<size_t>(w);
      moved |= w > 0;
      if (in.at == in.data.size()) {
        if (in.done) in.done->set_value(in.data.size());
        st.input.pop_front();
        continue;
      }
      if (static_cast<uint32_t>(w) < n) break;
    }
    return true;
  }

  // Offers held output to the sink until it takes less than offered. False
  // when reading from libssh failed.
  bool deliver(bool& moved) {
    while (ready()) {
      if (!carry_.empty()) {
        size_t took = offer(carry_.data() + carryAt_, carry_.size() - carryAt_);
        moved |= took > 0;
        carryAt_ += took;
        if (carryAt_ == carry_.size()) {
          std::string().swap(carry_);
          carryAt_ = 0;
        }
        continue;
      }
      if (held_.empty()) break;
      // Every read from libssh re-opens the window to its full size, however
      // much libssh still holds: so the oldest run is read out whole, rather
      // than piece by piece letting another window's worth in each time.
      Held run = held_.front();
      held_.pop_front();
      carry_.resize(run.size);
      int n = ssh_channel_read_nonblocking(st_->ch, carry_.data(), static_cast<uint32_t>(run.size), run.stream);
      if (n < 0 || static_cast<size_t>(n) != run.size) return false;
      inLibssh_[run.stream] -= run.size;
      moved = true;
    }
    return true;
  }

  // Whether the sink may be offered output: it has not refused any, or it has
  // been resumed since.
  bool ready() {
    if (blocked_ && st_->resumes.load() != blockedAt_) blocked_ = false;
    return !blocked_;
  }

  // Offers data to the sink (without one, output is dropped); returns how much
  // it took.
  size_t offer(const char* data, size_t len) {
    if (!st_->out) return len;
    const uint64_t resumes = st_->resumes.load();
    size_t took = std::min(st_->out(std::string_view(data, len), st_->resume), len);
    if (took < len) {
      // A resume from now on, even one that came before the sink returned,
      // lets the rest be offered again.
      blocked_ = true;
      blockedAt_ = resumes;
    }
    return took;
  }

  void release() {
    if (st_->ch) {
      if (hooked_) ssh_remove_channel_callbacks(st_->ch, &cb_);
      ssh_channel_close(st_->ch);
      ssh_channel_free(st_->ch);
      st_->ch = nullptr;
    }
    held_.clear();
    std::string().swap(carry_);
    st_->out = nullptr;
    st_->dropInput(ErrClosedPipe);
    done_ = true;
  }

  std::shared_ptr<ShellState> st_;
  ssh_channel_callbacks_struct cb_{};
  bool hooked_ = false;
  bool done_ = false;
  bool ended_ = false;
  bool farClosed_ = false;  // the server closed the channel
  // Output not yet taken by the sink: what was read out of libssh (from
  // carryAt_ on), then the runs still in libssh's buffers, oldest first.
  std::string carry_;
  size_t carryAt_ = 0;
  std::deque<Held> held_;
  size_t inLibssh_[2] = {0, 0};  // per stream: bytes libssh holds (all of them in held_)
  bool blocked_ = false;         // the sink took less than offered ...
  uint64_t blockedAt_ = 0;       // ... when resumes was this
};

}  // namespace

Stream::Stream(std::shared_ptr<Conn> conn, std::shared_ptr<ShellState> st, bool pty)
    : conn_(std::move(conn)), st_(std::move(st)), pty_(pty) {}

Stream::~Stream() { (void)Close(); }

errs::Result<size_t> Stream::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return errs::Fail(ErrClosedPipe);
  if (data.empty()) return size_t{0};
  auto p = std::make_shared<std::promise<errs::Result<size_t>>>();
  auto f = p->get_future();
  auto st = st_;
  std::string copy(data);
  if (!conn_->post([st, p, copy = std::move(copy)](ssh_session) mutable {
        if (!st->ch || st->abortWrite) {
          p->set_value(errs::Fail(st->ch ? ErrClosedPipe : errs::Error("EOF")));
          return;
        }
        st->input.push_back({std::move(copy), 0, false, p});
      }))
    return errs::Fail(conn_->gone());
  try {
    return f.get();
  } catch (const std::future_error&) {
    return errs::Fail(conn_->gone());
  }
}

bool Stream::Input(std::string data, ResumeFunc room) {
  if (data.empty() || st_->abortWrite) return true;
  const size_t n = data.size();
  const bool more = st_->inputBytes.fetch_add(n) + n < inputLimit;
  if (more) room = nullptr;
  if (!conn_->post([st = st_, n, data = std::move(data), room = std::move(room)](ssh_session) mutable {
        if (!st->ch || st->abortWrite) {
          st->inputBytes -= n;
          if (room) room();
          return;
        }
        st->input.push_back({std::move(data), 0, true, nullptr});
        // The step that follows this job calls it once there is room.
        if (room) st->inputRoom = std::move(room);
      })) {
    // The connection is gone; the stream's end tells.
    st_->inputBytes -= n;
    return true;
  }
  return more;
}

errs::Result<> Stream::Resize(int rows, int cols) {
  std::lock_guard lock(mu_);
  if (closed_ || !pty_ || rows <= 0 || cols <= 0) return {};
  auto st = st_;
  int rc = SSH_OK;
  auto r = conn_->run([&](ssh_session) {
    if (st->ch) rc = ssh_channel_change_pty_size(st->ch, cols, rows);
  });
  if (!r) return r;
  if (rc == SSH_ERROR) return errs::Fail(errs::Error("window change failed"));
  return {};
}

void Stream::PostResize(int rows, int cols) {
  if (!pty_ || rows <= 0 || cols <= 0 || st_->abortWrite) return;
  (void)conn_->post([st = st_, rows, cols](ssh_session) {
    if (st->ch) (void)ssh_channel_change_pty_size(st->ch, cols, rows);
  });
}

bool Stream::LendThread(std::shared_ptr<Waiter> w) { return conn_->lend(std::move(w)); }

void Stream::OnEnd(EndFunc fn) {
  std::unique_lock lock(st_->mu);
  if (!st_->ended) {
    st_->onEnd = std::move(fn);
    return;
  }
  auto err = st_->err;
  lock.unlock();
  fn(err);
}

void Stream::Resume() { st_->resume(); }

errs::Result<> Stream::Wait() {
  std::unique_lock lock(st_->mu);
  st_->cv.wait(lock, [&] { return st_->ended; });
  if (st_->err) return errs::Fail(*st_->err);
  return {};
}

errs::Result<> Stream::Close() {
  // Abort a write that waits for the window before taking the lock it holds.
  st_->abortWrite = true;
  st_->wake();
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  st_->closeRequested = true;
  auto r = conn_->run([st = st_](ssh_session) {
    if (st->ch) ssh_channel_send_eof(st->ch);
  });
  if (!r) {
    st_->end(conn_->gone());
    return {};
  }
  // The work closes the channel on its next step.
  st_->wake();
  return {};
}

errs::Result<std::unique_ptr<Stream>> OpenShell(Client& client, OutputFunc out, int rows, int cols,
                                                const std::string& startup,
                                                const std::map<std::string, std::string>& env) {
  const std::shared_ptr<Conn>& conn = connOf(client);
  Conn& c = *conn;
  auto ch = openSession(c);
  if (!ch) return errs::Fail(errs::Errorf("open session: {}", ch.error()));
  auto st = std::make_shared<ShellState>();
  st->conn = conn;
  st->out = std::move(out);
  st->resume = [weak = std::weak_ptr<ShellState>(st)] {
    if (auto s = weak.lock()) {
      s->resumes.fetch_add(1);
      s->wake();
    }
  };
  // From here on the work owns the channel: its callbacks take the output
  // from the first byte on.
  bool added = false;
  auto handed = c.run([&](ssh_session) {
    auto w = std::make_unique<ShellWork>(st);
    ShellWork* work = w.get();
    st->ch = *ch;
    if (c.add(std::move(w))) {
      work->hook();
      added = true;
      return;
    }
    ssh_channel_close(*ch);
    ssh_channel_free(*ch);
    st->ch = nullptr;
  });
  if (!handed || !added) return errs::Fail(errs::Errorf("start shell: {}", c.gone()));
  // Requests on the channel, unless the work has closed it meanwhile.
  auto onChannel = [&c, st](std::function<int(ssh_channel)> op) {
    return request(c, [st, op = std::move(op)](ssh_session) { return st->ch ? op(st->ch) : SSH_ERROR; });
  };
  // Neither a refused variable nor a refused PTY is a failure; a connection
  // that ended meanwhile fails the shell request below.
  for (const auto& [name, value] : env)
    (void)onChannel([&name, &value](ssh_channel ch) { return ssh_channel_request_env(ch, name.c_str(), value.c_str()); });
  if (rows <= 0 || cols <= 0) rows = defaultRows, cols = defaultCols;
  auto pty = onChannel([rows, cols](ssh_channel ch) { return ssh_channel_request_pty_size(ch, termType, cols, rows); });
  const bool granted = pty && *pty;
  auto shell = onChannel([](ssh_channel ch) { return ssh_channel_request_shell(ch); });
  if (!shell || !*shell) {
    st->closeRequested = true;
    st->wake();
    if (!shell) return errs::Fail(errs::Errorf("start shell: {}", shell.error()));
    return errs::Fail(errs::Errorf("start shell: {}", errs::Error("ssh: shell request refused")));
  }
  auto stream = std::make_unique<Stream>(conn, st, granted);
  if (!startup.empty()) (void)stream->Write(startup + "\n");
  return stream;
}

namespace {

struct RunState {
  explicit RunState(OutputLimit limit) : output(limit) {}
  CappedOutput output;  // (thread) both streams, in the order the bytes arrive
  ssh_channel_callbacks_struct callbacks{};
  std::promise<void> done;
  std::atomic<bool> cancel{false};
  std::optional<errs::Error> error;
  std::optional<int> exitStatus;
  std::string exitSignal;  // (thread) the signal's name without "SIG", when the server sent one
  std::string exitMessage;  // (thread) the server's words on it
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
  bool step(ssh_session) override {
    if (done_) return false;
    bool moved = false;
    if (!drain(ch_, [this](std::string_view d) { st_->output.Append(d); }, moved))
      return finish(errs::Error("wait: connection lost"));
    if (st_->cancel) {
      // Stop the remote command too, not only our wait for it.
      ssh_channel_request_send_signal(ch_, "TERM");
      return finish(ErrRunCanceled);
    }
    // Asking for the exit status and polling handle the packets that wait,
    // the server's close among them: look at the channel's state only after
    // them, or a close handled here would leave the run waiting on a socket
    // that has nothing more to say.
    const bool ended = ssh_channel_is_eof(ch_) && ssh_channel_get_exit_status(ch_) != -1 &&
                       ssh_channel_poll(ch_, 0) == SSH_EOF;
    if (ended || ssh_channel_is_closed(ch_)) {
      int status = ssh_channel_get_exit_status(ch_);
      if (status < 0 && !st_->exitSignal.empty()) return finish(signalled(st_->exitSignal, st_->exitMessage));
      if (status < 0) return finish(errs::Error("wait: remote command exited without exit status or exit signal"));
      st_->exitStatus = status;
      if (status != 0) return finish(errs::Errorf("process exited with status {}", status));
      return finish(std::nullopt);
    }
    return moved;
  }
  bool finished() const override { return done_; }
  void abort(ssh_session, const errs::Error& err) override {
    if (done_) return;
    ch_ = nullptr;  // freed with the session
    finish(err);
  }
  void orphan() override { done_ = true; }

 private:
  bool finish(std::optional<errs::Error> e) {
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

RunResult Run(Client& client, const std::string& command, std::stop_token stop, OutputLimit limit) {
  RunResult res;
  Conn& c = *connOf(client);
  auto conn = connOf(client);
  // A stop request wakes the connection thread, which then notices it.
  auto st = std::make_shared<RunState>(limit);
  std::stop_callback wake(stop, [st, conn] {
    st->cancel = true;
    (void)conn->post([](ssh_session) {});
  });
  auto ch = openSession(c, stop);
  if (!ch) {
    res.error = ch.error();
    return res;
  }
  ssh_channel chan = *ch;
  auto exec = c.await<bool>([chan, st, command](ssh_session) -> std::optional<errs::Result<bool>> {
    if (st->cancel) return errs::Result<bool>(errs::Fail(ErrRunCanceled));
    if (st->callbacks.size == 0) {
      // Output is taken as each data message is handled, so standard output
      // and standard error keep their order of arrival.
      ssh_callbacks_init(&st->callbacks);
      st->callbacks.userdata = st.get();
      st->callbacks.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int,
                                               void* user) -> int {
        static_cast<RunState*>(user)->output.Append(std::string_view(static_cast<const char*>(data), len));
        return static_cast<int>(len);
      };
      st->callbacks.channel_exit_signal_function = [](ssh_session, ssh_channel, const char* signal, int,
                                                      const char* errmsg, const char*, void* user) {
        auto* rs = static_cast<RunState*>(user);
        rs->exitSignal = signal ? signal : "";
        rs->exitMessage = errmsg ? errmsg : "";
      };
      ssh_set_channel_callbacks(chan, &st->callbacks);
    }
    int rc = ssh_channel_request_exec(chan, command.c_str());
    if (rc == SSH_AGAIN) return std::nullopt;
    return errs::Result<bool>(rc == SSH_OK);
  });
  if (!exec || !*exec) {
    (void)c.run([chan, st](ssh_session) {
      if (st->callbacks.size != 0) ssh_remove_channel_callbacks(chan, &st->callbacks);
      ssh_channel_close(chan);
      ssh_channel_free(chan);
    });
    res.error = exec ? errs::Error("ssh: command request refused") : exec.error();
    return res;
  }
  auto done = st->done.get_future();
  if (!c.add(std::make_unique<RunWork>(chan, st))) {
    res.error = c.gone();
    return res;
  }
  done.wait();
  auto kept = st->output.Take();
  res.output = std::move(kept.start);
  res.outputEnd = std::move(kept.end);
  res.leftOut = kept.leftOut;
  res.error = std::move(st->error);
  res.exitStatus = st->exitStatus;
  return res;
}

}  // namespace sshx

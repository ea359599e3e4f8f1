// The thread that owns one authenticated libssh session.
//
// After a dial, exactly one thread calls libssh for a session: it polls the
// session's socket, a wake-up eventfd and the local descriptors of the relays
// it pumps, and runs the work that other threads post to it. Work is either a
// one-off job (post) or a Work object stepped on every turn of the loop until it
// reports that it has finished: pending channel opens and requests (libssh's
// non-blocking calls answer SSH_AGAIN until the server has replied), relays,
// shells, command runs and the acceptor of forwarded connections. A Waiter
// lent to the loop (lend) does its waiting instead of poll(2), serving an
// event loop of its owner's on the thread meanwhile.
#pragma once

#include <libssh/libssh.h>
#include <poll.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "errs/error.h"
#include "sshx/sshx.h"
#include "sysx/fd.h"
#include "tunnel/transport.h"

namespace sshx {

// Thread-side unit of work.
class Work {
 public:
  virtual ~Work() = default;
  // Does whatever can be done now without blocking; returns true when it made
  // progress (so the loop steps everything again before polling).
  virtual bool step(ssh_session s) = 0;
  virtual bool finished() const = 0;
  // The connection ended (or is closing): release everything, report `err`.
  virtual void abort(ssh_session s, const errs::Error& err) = 0;
  // A local descriptor to watch, with the events wanted now (-1: none).
  virtual int fd() const { return -1; }
  virtual short events() const { return 0; }
  virtual void revents(short) {}
  // The work never reached the loop (the connection was gone): drop libssh
  // handles without calling libssh, report nothing.
  virtual void orphan() {}
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Takes an authenticated session and the socket it runs on (whose
  // ownership follows libssh's rule: libssh may have closed it itself), and the
  // connection this one is tunnelled through (closed after this one).
  Conn(ssh_session s, sysx::UniqueFd sock, std::shared_ptr<Conn> outer);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void start();
  // Closes the session and every channel on it, stops the thread, then closes
  // the connection underneath. Idempotent; not callable from the thread itself.
  void close();
  bool alive() const;

  // Runs fn on the thread; false when the connection is gone (fn not run).
  bool post(std::function<void(ssh_session)> fn);
  // Runs fn on the thread and waits for it.
  errs::Result<> run(std::function<void(ssh_session)> fn);
  // Adds a Work to the loop (from the thread or any other thread).
  bool add(std::unique_ptr<Work> w);
  // From the next turn on, the loop waits through w instead of poll(2), until
  // the loop ends (w is then told so); false when the connection is gone.
  bool lend(std::shared_ptr<Waiter> w);

  // Steps op on the thread until it returns a value; waits for that value.
  // The failure when the connection ends first is the connection's error.
  template <class R>
  errs::Result<R> await(std::function<std::optional<errs::Result<R>>(ssh_session)> op);

  // Calls fn once the connection has ended, with the failure that ended it
  // (or "connection closed"): on the thread as its loop ends, before any work
  // is aborted; at once when it has ended already. fn must not block.
  void onEnd(std::function<void(const errs::Error&)> fn);

  // The failure that ended the connection, or "connection closed".
  errs::Error gone() const;
  bool onThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void loop();
  void wake();
  void shutdown(const errs::Error& err);

  ssh_session s_;
  sysx::UniqueFd sock_;
  std::shared_ptr<Conn> outer_;
  sysx::UniqueFd wake_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::deque<std::function<void(ssh_session)>> jobs_;
  std::vector<std::unique_ptr<Work>> incoming_;
  bool closing_ = false;
  bool dead_ = false;
  std::optional<errs::Error> err_;
  std::vector<std::function<void(const errs::Error&)>> ends_;  // onEnd's, until the end
  std::mutex closeMu_;  // serialises closers

  // Thread only.
  std::vector<std::unique_ptr<Work>> works_;
  std::shared_ptr<Waiter> waiter_;
  ssh_counter_struct in_{};  // bytes libssh has read from the socket
};

// A Work that steps a function until it yields a value.
template <class R>
class AwaitWork final : public Work {
 public:
  using Op = std::function<std::optional<errs::Result<R>>(ssh_session)>;
  AwaitWork(Op op, std::promise<errs::Result<R>> p) : op_(std::move(op)), p_(std::move(p)) {}
  bool step(ssh_session s) override {
    if (done_) return false;
    auto r = op_(s);
    if (!r) return false;
    p_.set_value(std::move(*r));
    done_ = true;
    return true;
  }
  bool finished() const override { return done_; }
  void abort(ssh_session, const errs::Error& err) override {
    if (!done_) p_.set_value(errs::Fail(err));
    done_ = true;
  }

 private:
  Op op_;
  std::promise<errs::Result<R>> p_;
  bool done_ = false;
};

template <class R>
errs::Result<R> Conn::await(std::function<std::optional<errs::Result<R>>(ssh_session)> op) {
  std::promise<errs::Result<R>> p;
  auto f = p.get_future();
  if (!add(std::make_unique<AwaitWork<R>>(std::move(op), std::move(p)))) return errs::Fail(gone());
  return f.get();
}

// The connection under a client, for the work of this module.
const std::shared_ptr<Conn>& connOf(const Client& c);

// The text of libssh's last error on the session.
errs::Error sessionError(ssh_session s, std::string_view fallback = "ssh failure");
// Why the server refused to open a channel, after a failed open:
// "ssh: rejected: <reason> (<the server's words>)", the reason named as RFC
// 4254 names its code ("administratively prohibited", "connect failed", ...);
// none when the open failed otherwise (sessionError then says how).
std::optional<errs::Error> channelRefusal(ssh_session s);

// Pumps one channel and one local socket (see tunnel::RelayHooks). Owns both.
// The channel must be open.
std::unique_ptr<Work> makeRelay(ssh_channel ch, sysx::UniqueFd local, tunnel::RelayHooks hooks);

}  // namespace sshx

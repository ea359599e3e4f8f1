// An event loop of its own for sockets that another thread may serve.
//
// Sockets homed on an EventLoop (WsSession::accept with a loop) do their I/O
// on its context instead of the server's. A runner thread of the loop's own
// serves that context, except while the loop is lent: a thread that waits
// for descriptors of its own (an SSH connection's thread) then serves it
// through wait(), in place of poll(2), until it gives it back with release().
// That way a terminal's socket and the connection that carries its shell are
// served by one thread, and neither a keystroke nor its echo changes threads
// on its way.
//
// One thread serves the context at a time: the borrower's first wait takes
// it over once the runner has stopped running it (the runner then ends, so
// that a lent loop costs no thread); release starts a runner again.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace gui {

class EventLoop {
 public:
  // Starts the runner.
  EventLoop();
  // Stops the runner; what the context still holds is dropped with it. Not
  // from the runner nor from a borrower that has not released the loop.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& context() { return ioc_; }

  // On the borrowing thread, as poll(fds, size, -1): returns once one of fds
  // is ready (revents set) with their number, or -1 and errno; the loop's
  // handlers run on this thread meanwhile. The first call takes the loop over.
  int wait(std::vector<pollfd>& fds);
  // On the borrowing thread: the runner serves the loop again.
  void release();

 private:
  // A descriptor the borrower waits for. It stays its owner's, who may close
  // it at any time: a number that names another file is watched afresh.
  struct Watch {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::optional<boost::asio::posix::stream_descriptor> d;
    bool reading = false, writing = false;  // a wait is pending (its handler clears it)
  };

  void run();
  void take();
  // Ends the waits of w and lets its descriptor go (without closing it).
  static void close(Watch& w);
  // Brings watches_ in line with fds and starts the waits they ask for.
  void watch(const std::vector<pollfd>& fds);

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool lent_ = false;       // a borrower serves the context
  bool running_ = false;    // the runner is inside the context
  bool runnerLive_ = true;  // the runner has not ended
  bool quit_ = false;
  std::vector<std::shared_ptr<Watch>> watches_;  // the borrower's
  std::thread runner_;  // started by the constructor and by release
};

}  // namespace gui

#include "gui/transport/loop.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace gui {

namespace asio = boost::asio;

EventLoop::EventLoop() : work_(ioc_.get_executor()), runner_([this] { run(); }) {}

EventLoop::~EventLoop() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    lent_ = false;
  }
  asio::post(ioc_, [] {});  // out of a wait for the next handler
  if (runner_.joinable()) runner_.join();
  for (auto& w : watches_) close(*w);
  watches_.clear();
}

void EventLoop::run() {
  for (;;) {
    {
      // Lent, the runner ends; the borrower starts another when it is done.
      std::lock_guard lock(mu_);
      if (quit_ || lent_) {
        runnerLive_ = false;
        return;
      }
      running_ = true;
    }
    try {
      ioc_.run_one();
    } catch (const std::exception&) {
      // A handler that throws loses its own work; the loop goes on.
    }
    {
      std::lock_guard lock(mu_);
      running_ = false;
    }
    cv_.notify_all();
  }
}

void EventLoop::take() {
  {
    std::unique_lock lock(mu_);
    if (lent_) return;
    lent_ = true;
    // The runner leaves the context after the handler it runs or this one, and
    // ends.
    asio::post(ioc_, [] {});
    cv_.wait(lock, [&] { return !running_; });
  }
  // Joined, its stack goes (an ended thread keeps it until then).
  if (runner_.joinable()) runner_.join();
}

void EventLoop::release() {
  // Pending waits end (their handlers run on whoever serves the loop next);
  // descriptors go back to their owners alone.
  for (auto& w : watches_) close(*w);
  watches_.clear();
  std::lock_guard lock(mu_);
  lent_ = false;
  // A runner that has not seen the loop lent goes on serving it.
  if (runnerLive_) return;
  runnerLive_ = true;
  runner_ = std::thread([this] { run(); });
}

void EventLoop::close(Watch& w) {
  // The descriptor stays its owner's: only the loop's hold on it ends.
  if (w.d) (void)w.d->release();
}

void EventLoop::watch(const std::vector<pollfd>& fds) {
  // Each descriptor asked for, as it is now.
  struct Wanted {
    const pollfd* p;
    struct stat st;
  };
  std::vector<Wanted> wanted;
  wanted.reserve(fds.size());
  for (const pollfd& p : fds) {
    Wanted w{&p, {}};
    if (p.fd >= 0 && ::fstat(p.fd, &w.st) == 0) wanted.push_back(w);
  }
  auto same = [](const Watch& w, const Wanted& x) {
    return w.fd == x.p->fd && w.dev == x.st.st_dev && w.ino == x.st.st_ino;
  };
  // Watches no longer asked for, or whose number now names another file, end
  // first: letting a number go unregisters whatever the number names now.
  std::erase_if(watches_, [&](const std::shared_ptr<Watch>& w) {
    const bool keep = std::any_of(wanted.begin(), wanted.end(), [&](const Wanted& x) { return same(*w, x); });
    if (!keep) close(*w);
    return !keep;
  });
  for (const Wanted& x : wanted) {
    auto it = std::find_if(watches_.begin(), watches_.end(), [&](const auto& w) { return same(*w, x); });
    std::shared_ptr<Watch> w;
    if (it != watches_.end()) {
      w = *it;
    } else {
      w = std::make_shared<Watch>();
      w->fd = x.p->fd;
      w->dev = x.st.st_dev;
      w->ino = x.st.st_ino;
      w->d.emplace(ioc_, x.p->fd);
      watches_.push_back(w);
    }
    // A read wait also ends on a hang-up or an error, which poll reports
    // whatever was asked for; it wakes this thread at most once per change.
    if (!w->reading) {
      w->reading = true;
      w->d->async_wait(asio::posix::descriptor_base::wait_read, [w](const boost::system::error_code&) { w->reading = false; });
    }
    if ((x.p->events & POLLOUT) && !w->writing) {
      w->writing = true;
      w->d->async_wait(asio::posix::descriptor_base::wait_write, [w](const boost::system::error_code&) { w->writing = false; });
    }
  }
}

int EventLoop::wait(std::vector<pollfd>& fds) {
  take();
  for (;;) {
    try {
      // What the loop has ready runs first, also when fds are ready at once
      // (the page's socket is written while the shell's output pours in).
      ioc_.poll();
    } catch (const std::exception&) {
    }
    // Readiness is what poll says; the context's waits only wake this thread.
    int n = ::poll(fds.data(), fds.size(), 0);
    if (n != 0) return n;
    watch(fds);
    try {
      ioc_.run_one();
    } catch (const std::exception&) {
    }
  }
}

}  // namespace gui

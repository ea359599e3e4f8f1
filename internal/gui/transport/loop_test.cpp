// The event loop lent to a thread that waits for descriptors of its own:
// whose thread runs the loop's handlers before, while and after it is lent,
// that a wait ends as poll's would (readiness, a hang-up asked for nothing),
// and that a number closed and given to another file is watched afresh.
#include "gui/transport/loop.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

namespace gui {
namespace {

using namespace std::chrono_literals;

// The thread that runs a handler posted to the loop now.
std::thread::id handlerThread(EventLoop& loop) {
  std::promise<std::thread::id> p;
  auto f = p.get_future();
  boost::asio::post(loop.context(), [&p] { p.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
  return f.get();
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void put() const { EXPECT_EQ(::write(w, "x", 1), 1); }
};

// A thread that waits through the loop, one wait at a time.
class Borrower {
 public:
  explicit Borrower(EventLoop& loop) : loop_(loop) {}
  ~Borrower() {
    if (t_.joinable()) t_.join();
  }
  // Starts a wait for fds; the future holds what it returned and the fds.
  std::future<std::pair<int, std::vector<pollfd>>> wait(std::vector<pollfd> fds, bool release = false) {
    if (t_.joinable()) t_.join();
    auto p = std::make_shared<std::promise<std::pair<int, std::vector<pollfd>>>>();
    auto f = p->get_future();
    t_ = std::thread([this, p, fds, release]() mutable {
      int n = loop_.wait(fds);
      if (release) loop_.release();
      p->set_value({n, fds});
    });
    return f;
  }

 private:
  EventLoop& loop_;
  std::thread t_;
};

TEST(EventLoop, TheBorrowerRunsTheHandlersWhileItWaitsAndTheRunnerBeforeAndAfter) {
  EventLoop loop;
  Pipe pipe;
  const auto runner = handlerThread(loop);
  EXPECT_NE(runner, std::this_thread::get_id());

  // The same thread waits twice in a row, as a connection's loop does.
  std::promise<void> next;
  std::promise<std::thread::id> waiter;
  std::promise<std::pair<int, short>> first, second;
  std::thread borrower([&] {
    waiter.set_value(std::this_thread::get_id());
    std::vector<pollfd> fds{{pipe.r, POLLIN, 0}};
    int n = loop.wait(fds);
    first.set_value({n, fds[0].revents});
    char c;
    EXPECT_EQ(::read(pipe.r, &c, 1), 1);
    next.get_future().wait();
    fds[0].revents = 0;
    n = loop.wait(fds);
    second.set_value({n, fds[0].revents});
    loop.release();
  });
  const auto borrowerId = waiter.get_future().get();

  // While it waits, the loop's handlers run on it, and a handler alone does
  // not end its wait.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handlerThread(loop), borrowerId);
  auto firstDone = first.get_future();
  EXPECT_EQ(firstDone.wait_for(100ms), std::future_status::timeout);
  pipe.put();
  ASSERT_EQ(firstDone.wait_for(5s), std::future_status::ready);
  auto [n, revents] = firstDone.get();
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(revents & POLLIN);

  // Between its waits the loop stays its: a handler posted now runs at its
  // next wait.
  std::promise<std::thread::id> between;
  boost::asio::post(loop.context(), [&between] { between.set_value(std::this_thread::get_id()); });
  next.set_value();
  auto betweenRan = between.get_future();
  ASSERT_EQ(betweenRan.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(betweenRan.get(), borrowerId);
  pipe.put();
  auto secondDone = second.get_future();
  ASSERT_EQ(secondDone.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(secondDone.get().first, 1);
  borrower.join();

  // Given back: a runner serves the loop again, not the borrower.
  const auto after = handlerThread(loop);
  EXPECT_NE(after, borrowerId);
  EXPECT_NE(after, std::this_thread::get_id());
}

TEST(EventLoop, AWaitEndsAsPollWould) {
  EventLoop loop;
  Borrower b(loop);
  {
    // Ready before the wait: at once.
    Pipe pipe;
    pipe.put();
    auto f = b.wait({{pipe.r, POLLIN, 0}}, true);
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get().second[0].revents & POLLIN);
  }
  {
    // A hang-up, though nothing was asked of the descriptor.
    Pipe pipe;
    auto f = b.wait({{pipe.r, 0, 0}}, true);
    EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
    ::close(pipe.w);
    pipe.w = -1;
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get().second[0].revents & POLLHUP);
  }
  {
    // Room to write, when asked.
    Pipe pipe;
    auto f = b.wait({{pipe.w, POLLOUT, 0}}, true);
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get().second[0].revents & POLLOUT);
  }
}

TEST(EventLoop, ANumberGivenToAnotherFileIsWatchedAfresh) {
  EventLoop loop;
  Borrower b(loop);
  Pipe old;
  int stop = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(stop, 0);
  // Watched while the wait blocks.
  auto f = b.wait({{old.r, POLLIN, 0}, {stop, POLLIN, 0}});
  std::this_thread::sleep_for(50ms);
  old.put();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  char c;
  ASSERT_EQ(::read(old.r, &c, 1), 1);

  // The old file stays open elsewhere while its number goes to a new pipe.
  const int keep = ::dup(old.r);
  Pipe fresh;
  ASSERT_EQ(::dup2(fresh.r, old.r), old.r);
  ::close(fresh.r);
  fresh.r = -1;

  std::atomic<bool> stopped{false};
  auto g = b.wait({{old.r, POLLIN, 0}, {stop, POLLIN, 0}}, true);
  std::this_thread::sleep_for(50ms);
  fresh.put();
  if (g.wait_for(3s) != std::future_status::ready) {
    // Not woken by the new file: end the wait to fail cleanly.
    stopped = true;
    uint64_t one = 1;
    EXPECT_EQ(::write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }
  ASSERT_EQ(g.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(stopped) << "the wait did not end when the new file turned readable";
  EXPECT_TRUE(g.get().second[0].revents & POLLIN);
  ::close(keep);
  ::close(stop);
}

}  // namespace
}  // namespace gui

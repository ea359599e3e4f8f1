#include "runner/runner.h"

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

namespace runner {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

Strings ids(const std::vector<Result>& rs) {
  Strings out;
  for (const auto& r : rs) out.push_back(r.HostID);
  return out;
}

// Feeds Collect by hand, in a known order.
std::vector<Result> collectFrom(const std::vector<Result>& sent, const Strings& order) {
  Queue q;
  std::thread producer([&] {
    for (const auto& r : sent) EXPECT_TRUE(q.Send(r, Context::Background()));
    q.Close();
  });
  auto out = Collect(q, order);
  producer.join();
  return out;
}

Result R(std::string id, std::string out) { return Result{std::move(id), std::move(out), std::nullopt, 0ns}; }

TEST(Collect, OrderingRules) {
  struct Case {
    const char* name;
    std::vector<Result> sent;
    Strings order;
    Strings wantIDs;
    Strings wantOut;
  };
  const std::vector<Case> cases = {
      {"order list decides", {R("b", "1"), R("a", "2")}, {"a", "b"}, {"a", "b"}, {"2", "1"}},
      {"last result for a repeated host, given per mention",
       {R("a", "first"), R("b", "b"), R("a", "second")},
       {"a", "b", "a"},
       {"a", "b", "a"},
       {"second", "b", "second"}},
      {"unlisted come after, sorted by byte order",
       {R("c", "c"), R("b", "b"), R("Z", "Z"), R("x", "x")},
       {"x"},
       {"x", "Z", "b", "c"},
       {"x", "Z", "b", "c"}},
      {"empty order list", {R("c", "c"), R("b", "b")}, {}, {"b", "c"}, {"b", "c"}},
      {"listed without a result is skipped", {R("a", "a")}, {"gone", "a", "gone"}, {"a"}, {"a"}},
      {"nothing", {}, {"a"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = collectFrom(c.sent, c.order);
    EXPECT_EQ(ids(got), c.wantIDs);
    Strings outs;
    for (const auto& r : got) outs.push_back(r.Output);
    EXPECT_EQ(outs, c.wantOut);
  }
}

// A Send whose context ends before anyone takes the value gives up and leaves
// nothing behind for a later Recv.
TEST(Queue, SendGivesUpWhenContextEnds) {
  Queue q;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&] { EXPECT_FALSE(q.Send(R("a", "a"), ctx)); });
  std::this_thread::sleep_for(20ms);
  cancel();
  t.join();
  q.Close();
  EXPECT_FALSE(q.Recv().has_value());
}

// Tracks how many callbacks run at once.
struct Gauge {
  std::atomic<int> now{0}, peak{0}, calls{0};
  void enter() {
    ++calls;
    int n = ++now;
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
  }
  void leave() { --now; }
};

TEST(Run, DefaultsBoundParallelismAndGiveSixtySeconds) {
  Gauge g;
  std::atomic<int> badDeadline{0};
  Strings hosts;
  for (int i = 0; i < 20; ++i) hosts.push_back("h" + std::to_string(i));
  Exec exec = [&](const Context& ctx, const std::string& host, const std::string& cmd) {
    const auto called = Context::Clock::now();
    g.enter();
    std::this_thread::sleep_for(5ms);
    g.leave();
    auto dl = ctx.Deadline();
    if (!dl || *dl < called + 59s || *dl > Context::Clock::now() + 60s) ++badDeadline;
    return Output{host + ":" + cmd, std::nullopt};
  };
  auto got = Collect(*runner::Run(Context::Background(), exec, hosts, "uptime"), hosts);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(ids(got), hosts);
  EXPECT_EQ(got[3].Output, "h3:uptime");
  EXPECT_EQ(g.calls, 20);
  EXPECT_LE(g.peak, 8);
  EXPECT_EQ(badDeadline, 0);
}

TEST(Run, ParallelOptionIsTheBound) {
  for (int p : {1, 3}) {
    Gauge g;
    Strings hosts(10, "same");
    Exec exec = [&](const Context&, const std::string&, const std::string&) {
      g.enter();
      std::this_thread::sleep_for(2ms);
      g.leave();
      return Output{};
    };
    auto got = Collect(*runner::Run(Context::Background(), exec, hosts, "x", {.Parallel = p}), {});
    EXPECT_EQ(g.calls, 10);
    EXPECT_LE(g.peak, p);
    EXPECT_EQ(got.size(), 1u);  // one ID, its last result
  }
}

TEST(Run, EmptyHostListClosesAtOnce) {
  auto q = runner::Run(Context::Background(), [](auto&&...) { return Output{}; }, {}, "x");
  EXPECT_TRUE(Collect(*q, {"a"}).empty());
}

TEST(Run, RepeatedHostRunsEachTime) {
  std::atomic<int> n{0};
  Exec exec = [&](const Context&, const std::string& host, const std::string&) {
    return Output{host + std::to_string(++n), std::nullopt};
  };
  auto got = Collect(*runner::Run(Context::Background(), exec, {"a", "b", "a"}, "x"), {"a", "b", "a"});
  EXPECT_EQ(n, 3);
  ASSERT_EQ(ids(got), (Strings{"a", "b", "a"}));
  EXPECT_EQ(got[0].Output, got[2].Output);
  EXPECT_TRUE(got[0].Output == "a1" || got[0].Output == "a2" || got[0].Output == "a3");
}

TEST(Run, OutputAndFailureTogether) {
  Exec exec = [](const Context&, const std::string&, const std::string&) {
    std::this_thread::sleep_for(3ms);
    return Output{"partial\n", errs::Error("exit status 3")};
  };
  auto got = Collect(*runner::Run(Context::Background(), exec, {"a"}, "x"), {"a"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Output, "partial\n");
  ASSERT_TRUE(got[0].Err.has_value());
  EXPECT_EQ(got[0].Err->Text(), "exit status 3");
  EXPECT_GE(got[0].Duration, 3ms);  // the duration covers the callback
}

// The host's context ends at its time limit; the callback sees why.
TEST(Run, HostTimeLimit) {
  Exec exec = [](const Context& ctx, const std::string&, const std::string&) {
    if (!ctx.WaitFor(1min)) return Output{"", errs::Error("limit never came")};
    return Output{"", ctx.Err()};
  };
  for (auto limit : {20ms, -1ms}) {
    auto got = Collect(*runner::Run(Context::Background(), exec, {"slow"}, "sleep", {.Timeout = limit}), {"slow"});
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].Err.has_value());
    EXPECT_TRUE(errs::Is(*got[0].Err, ErrDeadlineExceeded)) << got[0].Err->Text();
  }
}

// Ending the run while some hosts wait for a slot: they are never called and
// leave no result; the running callbacks are told through their contexts.
TEST(Run, CancelLeavesWaitingHostsOut) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::latch running(3);
  std::atomic<int> calls{0}, sawCancel{0};
  Exec exec = [&](const Context& hctx, const std::string&, const std::string&) {
    ++calls;
    running.count_down();
    hctx.WaitFor(1min);
    if (hctx.Err() && errs::Is(*hctx.Err(), ErrCanceled)) ++sawCancel;
    return Output{"late", hctx.Err()};
  };
  Strings hosts = {"r1", "r2", "r3", "w1", "w2", "w3", "w4", "w5"};
  auto q = runner::Run(ctx, exec, hosts, "x", {.Parallel = 3});
  std::thread canceller([&, &cancel = cancel] {
    running.wait();
    cancel();
  });
  auto got = Collect(*q, hosts);
  canceller.join();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(sawCancel, 3);
  // A running host's result may or may not beat the end of the run, but no
  // waiting host has one.
  EXPECT_LE(got.size(), 3u);
  for (const auto& r : got) EXPECT_EQ(r.HostID[0], 'r');
}

// Nobody draining the queue: ending the run still ends every task and closes
// the queue.
TEST(Run, UndrainedQueueClosesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto q = runner::Run(ctx, [](auto&&...) { return Output{"x", std::nullopt}; }, {"a", "b", "c"}, "x", {.Parallel = 1});
  std::this_thread::sleep_for(20ms);
  cancel();
  // Anything still offered is withdrawn; Recv ends once the queue closes.
  int n = 0;
  while (q->Recv()) ++n;
  EXPECT_LE(n, 3);
}

}  // namespace
}  // namespace runner

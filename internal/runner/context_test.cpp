/*
 * Tests the context tree: a background node that never ends, cancellation that flows only
 * downward, ending when a Canceler leaves scope, deadline inheritance, immediate expiry for limits
 * of zero or less, and that the first ending reason stays.
 */
#include "runner/context.h"

#include <gtest/gtest.h>

namespace runner {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(Context, CancelEndsChildrenNotParents) {
  auto [a, cancelA] = WithCancel(Context::Background());
  auto [b, cancelB] = WithCancel(a);
  auto [c, cancelC] = WithCancel(b);
  // Cancelling the middle node of the chain a, b, c ends b and c but leaves a running.
  cancelB();
  EXPECT_FALSE(a.Done());
  ASSERT_TRUE(b.Done());
  ASSERT_TRUE(c.Done());
  EXPECT_TRUE(errs::Is(*b.Err(), ErrCanceled));
  EXPECT_TRUE(errs::Is(*c.Err(), ErrCanceled));
  EXPECT_TRUE(c.Token().stop_requested());
  // A child derived from an ended context is born ended.
  auto [d, cancelD] = WithTimeout(b, 1h);
  EXPECT_TRUE(d.Done());
  EXPECT_TRUE(errs::Is(*d.Err(), ErrCanceled));
}

TEST(Context, CancelerEndsOnScopeExit) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::optional<Context> kept;
  {
    // The child's Canceler is destroyed at the closing brace, which ends the child with
    // ErrCanceled even though its one-hour limit is far from over.
    auto [child, end] = WithTimeout(parent, 1h);
    kept = child;
    EXPECT_FALSE(kept->Done());
  }
  ASSERT_TRUE(kept->Done());
  EXPECT_TRUE(errs::Is(*kept->Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
}

TEST(Context, DeadlinePassesDown) {
  auto [outer, end1] = WithTimeout(Context::Background(), 30ms);
  // Inner asks for an hour but keeps outer's earlier 30 ms deadline. It ends when outer's timer
  // ends outer, and it takes outer's reason.
  auto [inner, end2] = WithTimeout(outer, 1h);
  ASSERT_TRUE(inner.Deadline().has_value());
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());  // the earlier limit holds
  EXPECT_TRUE(inner.WaitFor(1min));
  EXPECT_TRUE(errs::Is(*outer.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(errs::Is(*inner.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(inner.Err()->Text(), "context deadline exceeded");
}

TEST(Context, NonPositiveTimeoutExpiresAtOnce) {
  for (std::chrono::nanoseconds d : {0ns, std::chrono::nanoseconds(-5s)}) {
    auto [c, end] = WithTimeout(Context::Background(), d);
    ASSERT_TRUE(c.Done());
    EXPECT_TRUE(errs::Is(*c.Err(), ErrDeadlineExceeded));
  }
}

TEST(Context, FirstReasonStays) {
  auto [c, cancel] = WithTimeout(Context::Background(), 10ms);
  c.WaitFor(1min);
  // Cancelling after the deadline has already fired does not replace ErrDeadlineExceeded.
  cancel();
  EXPECT_TRUE(errs::Is(*c.Err(), ErrDeadlineExceeded));
}

}  // namespace
}  // namespace runner

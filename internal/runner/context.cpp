/*
 * Implements the context tree: each node is a shared Core holding a stop_source, the first reason
 * it ended and an optional deadline. Ending a node records the reason under the mutex, then
 * requests stop. Requesting stop runs the stop_callbacks registered by derived nodes, so the end
 * travels down the tree. WithCancel links a new Core to its parent through such a callback.
 * WithTimeout also starts a jthread that ends the node once its deadline passes.
 */
#include "runner/context.h"

#include <condition_variable>

namespace runner {

const errs::Error ErrCanceled = errs::Error::Sentinel("context canceled");
const errs::Error ErrDeadlineExceeded = errs::Error::Sentinel("context deadline exceeded");

void Context::Core::end(const errs::Error& why) {
  {
    std::lock_guard lk(m);
    if (err) return;
    err = why;
  }
  // request_stop runs each child's callback synchronously, and that callback locks this node's
  // mutex to read err. It must therefore be called after the lock is released, or the
  // non-recursive mutex would deadlock.
  src.request_stop();
}

Context Context::Background() {
  // Never ended, so one shared node serves every caller.
  static const std::shared_ptr<Core> bg = std::make_shared<Core>();
  return Context(bg);
}

std::optional<errs::Error> Context::Err() const {
  std::lock_guard lk(core_->m);
  return core_->err;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate is never true, so the wait ends only on timeout or on a stop request on the
  // token. Done is read afterwards to tell which of the two happened.
  cv.wait_for(lk, Token(), d, [] { return false; });
  return Done();
}

struct Canceler::Links {
  std::optional<std::stop_callback<std::function<void()>>> parent;
  std::jthread timer;
};

Canceler::~Canceler() {
  if (!core_) return;  // moved from
  core_->end(ErrCanceled);
  links_.reset();  // drops the parent link, wakes and joins the timer
}

void Canceler::operator()() const {
  if (core_) core_->end(ErrCanceled);
}

std::pair<Context, Canceler> WithCancel(const Context& parent) {
  Canceler k;
  k.core_ = std::make_shared<Context::Core>();
  // Copying the parent's deadline keeps Deadline reporting the earliest limit along the chain;
  // WithTimeout may lower it further.
  k.core_->deadline = parent.core_->deadline;
  k.links_ = std::make_unique<Canceler::Links>();
  // Runs at once when the parent has already ended.
  k.links_->parent.emplace(parent.Token(), std::function<void()>([child = k.core_.get(), p = parent.core_.get()] {
                             std::optional<errs::Error> why;
                             {
                               std::lock_guard lk(p->m);
                               why = p->err;
                             }
                             child->end(why.value_or(ErrCanceled));
                           }));
  return {Context(k.core_), std::move(k)};
}

std::pair<Context, Canceler> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  auto [ctx, k] = WithCancel(parent);
  const auto at = Context::Clock::now() + d;
  if (!k.core_->deadline || at < *k.core_->deadline) k.core_->deadline = at;
  if (d <= std::chrono::nanoseconds::zero()) {
    k.core_->end(ErrDeadlineExceeded);
  } else if (!ctx.Done()) {
    k.links_->timer = std::jthread([core = k.core_, at] {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      // Waits may wake early; only the clock says when the limit has passed.
      const auto token = core->src.get_token();
      while (!token.stop_requested() && Context::Clock::now() < at) cv.wait_until(lk, token, at, [] { return false; });
      if (!token.stop_requested()) core->end(ErrDeadlineExceeded);
    });
  }
  return {std::move(ctx), std::move(k)};
}

}  // namespace runner

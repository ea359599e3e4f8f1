// Cancellation and time limits handed down a call chain.
//
// A Context is a cheap, copyable view of one node of a tree: ending a node
// ends every node derived from it, never the other way round. A node ends
// when its Canceler is used or destroyed, or when its time limit passes; Err
// then says which ("context canceled" or "context deadline exceeded").
//
// Code that blocks should give up when Done(): wait on Token(), a
// std::stop_token usable with std::condition_variable_any, std::stop_callback
// and anything else that takes one (sshx::Run does).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "errs/error.h"

namespace runner {

extern const errs::Error ErrCanceled;          // "context canceled"
extern const errs::Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Canceler;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  bool Done() const { return core_->src.stop_requested(); }
  // Why the context ended; none while it has not.
  std::optional<errs::Error> Err() const;
  // The earliest time limit along the chain, if any.
  std::optional<Clock::time_point> Deadline() const { return core_->deadline; }
  // Stop is requested on this token when the context ends.
  std::stop_token Token() const { return core_->src.get_token(); }
  // Blocks until the context ends or d has passed; returns Done().
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  friend class Canceler;
  friend std::pair<Context, Canceler> WithCancel(const Context&);
  friend std::pair<Context, Canceler> WithTimeout(const Context&, std::chrono::nanoseconds);
  struct Core {
    std::stop_source src;
    std::mutex m;
    std::optional<errs::Error> err;
    std::optional<Clock::time_point> deadline;
    void end(const errs::Error& why);
  };
  explicit Context(std::shared_ptr<Core> c) : core_(std::move(c)) {}
  std::shared_ptr<Core> core_;
};

// Owns one derived context: its link to the parent and its timer. Using or
// destroying it ends the context (so a scope that derives a context ends it on
// every exit); the context itself stays readable by whoever holds a copy.
class Canceler {
 public:
  Canceler(Canceler&&) noexcept = default;
  Canceler& operator=(Canceler&&) = delete;
  ~Canceler();
  // Ends the context with ErrCanceled (no effect once it has ended).
  void operator()() const;

 private:
  friend std::pair<Context, Canceler> WithCancel(const Context&);
  friend std::pair<Context, Canceler> WithTimeout(const Context&, std::chrono::nanoseconds);
  Canceler() = default;
  struct Links;
  std::shared_ptr<Context::Core> core_;
  std::unique_ptr<Links> links_;
};

// A context that ends with its parent or when cancelled.
std::pair<Context, Canceler> WithCancel(const Context& parent);
// Like WithCancel, and also ends with ErrDeadlineExceeded once d has passed
// (at once when d is zero or negative).
std::pair<Context, Canceler> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

}  // namespace runner

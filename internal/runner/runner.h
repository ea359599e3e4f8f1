// One command on many hosts at once.
//
// The runner knows nothing about SSH: the work for one host is a callback that
// the caller supplies. Run starts one task per listed host at once; at most
// Options::Parallel of them run their callback at the same time, each under a
// time limit of its own, all under the caller's context. Results come back on
// an unbuffered queue; Collect drains it and orders the results for display.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "errs/error.h"
#include "runner/context.h"

namespace runner {

struct Options {
  // Time limit for one host's callback: 60 seconds when exactly zero; a
  // negative value is used as it is and expires at once.
  std::chrono::nanoseconds Timeout{0};
  // Most hosts worked on at the same time: 8 when zero or negative.
  int Parallel = 0;
};

// What a callback gives: its output, and its failure when it failed. Both may
// be present. An output too long to keep whole comes as its start (Output)
// and its end (OutputEnd) with the number of bytes left out between them.
struct Output {
  std::string Output;
  std::optional<errs::Error> Err;
  std::string OutputEnd{};
  uint64_t LeftOut = 0;
};

// The work for one host: (host context, host ID, command). The context carries
// the host's time limit and the caller's cancellation; the callback should give
// up once it ends. It is called from several tasks at once.
using Exec = std::function<Output(const Context& ctx, const std::string& host, const std::string& command)>;

// One host's outcome.
struct Result {
  std::string HostID;  // exactly as it stood in the host list
  std::string Output;
  std::optional<errs::Error> Err;
  std::chrono::nanoseconds Duration{0};  // around the callback
  std::string OutputEnd{};  // as the callback gave them (see Output)
  uint64_t LeftOut = 0;
};

// A queue without a buffer: Send waits until a consumer takes the value.
class Queue {
 public:
  // Offers r until it is taken (true) or ctx ends (false, r dropped).
  bool Send(Result r, const Context& ctx);
  // The next result, or none once the queue is closed and nothing is offered.
  std::optional<Result> Recv();
  void Close();

 private:
  struct Offer {
    Result r;
    bool taken = false;
  };
  std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<Offer>> offers_;
  bool closed_ = false;
};

// Starts the work and returns its result queue at once; the queue is closed
// once every host's task has ended. Hosts still waiting for their turn when ctx
// ends, and results not taken before it ends, leave no result. The caller must
// drain the queue (Collect does) or end ctx.
std::shared_ptr<Queue> Run(const Context& ctx, Exec exec, std::vector<std::string> hosts, std::string command,
                           Options opts = {});

// Drains q until it is closed, keeping the last result for each host ID, and
// returns them in the order of `order` (an ID listed twice gives its result
// twice; an ID without a result is skipped), followed by the results whose ID
// is not in `order`, sorted by ID.
std::vector<Result> Collect(Queue& q, const std::vector<std::string>& order);

}  // namespace runner

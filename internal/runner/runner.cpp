/*
 * Runs one command on many hosts with bounded concurrency and hands the results over an unbuffered
 * queue. Run starts one thread per host. Each thread takes a Pool slot, calls the callback under
 * its own time-limited context, and offers the Result on the Queue until it is taken or the run
 * ends. A detached thread joins all host threads and then closes the queue, which is what lets
 * Recv return none.
 */
#include "runner/runner.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

namespace runner {

bool Queue::Send(Result r, const Context& ctx) {
  auto offer = std::make_shared<Offer>(Offer{std::move(r)});
  std::unique_lock lk(m_);
  offers_.push_back(offer);
  cv_.notify_all();
  // Waiting with a stop token returns the predicate's value. False means the context ended before
  // a receiver marked this offer taken. In that case the offer is withdrawn so that a later Recv
  // cannot return it.
  if (cv_.wait(lk, ctx.Token(), [&] { return offer->taken; })) return true;
  std::erase(offers_, offer);
  return false;
}

std::optional<Result> Queue::Recv() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return !offers_.empty() || closed_; });
  if (offers_.empty()) return std::nullopt;
  auto offer = std::move(offers_.front());
  offers_.pop_front();
  // The flag is set under the lock and then broadcast, so the sender owning this offer wakes and
  // returns true. Other senders recheck their own flags and keep waiting.
  offer->taken = true;
  cv_.notify_all();
  return std::move(offer->r);
}

void Queue::Close() {
  std::lock_guard lk(m_);
  closed_ = true;
  cv_.notify_all();
}

namespace {

// Slots for at most n callbacks at once.
class Pool {
 public:
  explicit Pool(int n) : free_(n) {}
  // Takes a slot, or gives up when ctx ends first.
  bool acquire(const Context& ctx) {
    std::unique_lock lk(m_);
    // An ended run wins over a free slot, so that no host starts late.
    if (!cv_.wait(lk, ctx.Token(), [&] { return free_ > 0; }) || ctx.Done()) return false;
    --free_;
    return true;
  }
  void release() {
    std::lock_guard lk(m_);
    ++free_;
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  int free_;
};

struct Shared {
  Context ctx;
  Exec exec;
  std::string command;
  Options opts;
  Pool pool;
  std::shared_ptr<Queue> queue;
};

void hostTask(const std::shared_ptr<Shared>& s, const std::string& host) {
  if (!s->pool.acquire(s->ctx)) return;
  struct Slot {
    Pool& p;
    ~Slot() { p.release(); }
  } slot{s->pool};
  // end is destroyed before slot on return. Destroying it ends hctx and joins its timer thread
  // before the slot is freed for the next host.
  auto [hctx, end] = WithTimeout(s->ctx, s->opts.Timeout);
  const auto start = std::chrono::steady_clock::now();
  Output out = s->exec(hctx, host, s->command);
  Result r{.HostID = host,
           .Output = std::move(out.Output),
           .Err = std::move(out.Err),
           .Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start),
           .OutputEnd = std::move(out.OutputEnd),
           .LeftOut = out.LeftOut};
  // The run's context is used here, not hctx, so a result can still be delivered after the host's
  // own limit has passed. If the run ends first, Send returns false and the result is dropped.
  s->queue->Send(std::move(r), s->ctx);
}

}  // namespace

std::shared_ptr<Queue> Run(const Context& ctx, Exec exec, std::vector<std::string> hosts, std::string command,
                           Options opts) {
  if (opts.Timeout == std::chrono::nanoseconds::zero()) opts.Timeout = std::chrono::seconds(60);
  if (opts.Parallel <= 0) opts.Parallel = 8;
  auto queue = std::make_shared<Queue>();
  auto s = std::shared_ptr<Shared>(new Shared{ctx, std::move(exec), std::move(command), opts, Pool(opts.Parallel), queue});

  std::vector<std::thread> tasks;
  tasks.reserve(hosts.size());
  for (auto& h : hosts) tasks.emplace_back([s, h = std::move(h)] { hostTask(s, h); });
  // The closing task: once every host task has ended, nothing more comes.
  std::thread([tasks = std::move(tasks), queue]() mutable {
    for (auto& t : tasks) t.join();
    queue->Close();
  }).detach();
  return queue;
}

std::vector<Result> Collect(Queue& q, const std::vector<std::string>& order) {
  std::map<std::string, Result> last;
  while (auto r = q.Recv()) {
    std::string id = r->HostID;
    last.insert_or_assign(std::move(id), std::move(*r));
  }
  std::vector<Result> out;
  std::set<std::string_view> listed;
  for (const auto& id : order) {
    listed.insert(id);
    // An ID listed twice finds the same map entry, so its result is copied once for each mention.
    if (auto it = last.find(id); it != last.end()) out.push_back(it->second);
  }
  // std::map keeps its keys in ascending byte order.
  for (auto& [id, r] : last)
    if (!listed.contains(id)) out.push_back(std::move(r));
  return out;
}

}  // namespace runner

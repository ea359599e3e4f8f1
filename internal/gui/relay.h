// A local device of a terminal session: a program on its PTY (local shell,
// mosh) or a serial port.
//
// Its output is read on a thread of its own and sent to the page, each read
// (at most bufBytes) as one binary message; when a read fails (the device's
// side has ended, or the session's end interrupted it) the end notices
// follow, each as one message, while the socket still takes them. The page's
// input is written on the socket's I/O strand as far as the device takes it
// at once; what does not fit is written on the handler's thread (serve)
// while the page's next messages wait, so a program that reads slowly holds
// the page back. A device with an input pace is fed on the handler's thread
// alone, at that pace, while the page's next messages keep coming (see
// InputPace). A write that fails (the device hung up under it) ends the
// session; the end of the session wakes both sides.
//
// A Device has Read(span) -> Result<size_t>, Write(string_view) -> Result<>,
// TryWrite(string_view) -> Result<size_t> and Interrupt(), and a window size
// when it has Resize(WinSize); sysx::Pty and sysx::SerialPort are the two.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gui/term.h"
#include "sysx/proc.h"

namespace gui {

// The PTY size a terminal socket asks for with "rows" and "cols": 24 by 80
// unless both are within 1..65535.
inline sysx::WinSize requestedSize(const Request& r) {
  resizeControl size{queryInt(r, "rows"), queryInt(r, "cols")};
  if (!size.valid()) return {};
  return {static_cast<uint16_t>(size.rows), static_cast<uint16_t>(size.cols)};
}

// How fast a device is fed the page's input when it must not be given much
// at once: at most `bytes` in each `every`, in the order the page sent it.
// Up to `held` bytes wait here for their turn while the page's next messages
// are still taken (its resizes go to the device at once, its keys join the
// queue); only beyond that is the page held back. The default, no pace: the
// device is given as much as it takes.
struct InputPace {
  std::size_t bytes = 0;
  std::chrono::milliseconds every{0};
  std::size_t held = 0;
};

template <class Device>
class LocalDevice final : public TermDevice {
 public:
  LocalDevice(Device& dev, std::size_t bufBytes, std::vector<std::string> endNotices, InputPace pace = {})
      : dev_(dev), bufBytes_(bufBytes), endNotices_(std::move(endNotices)), pace_(pace) {}
  ~LocalDevice() override {
    if (!output_.joinable()) return;
    dev_.Interrupt();
    output_.join();
  }

  void start(const std::shared_ptr<TermLink>& link) override {
    link_ = link;
    output_ = std::thread([this] {
      std::vector<char> buf(bufBytes_);
      for (;;) {
        auto n = dev_.Read(std::span<char>(buf));
        if (!n) break;
        if (!link_->output(std::string_view(buf.data(), *n))) {
          outputDone();
          return;
        }
      }
      for (const auto& text : endNotices_)
        if (!link_->output(text, true)) break;
      outputDone();
    });
  }

  bool input(std::string& bytes) override {
    if (paced()) return queue(bytes);
    auto took = dev_.TryWrite(bytes);
    {
      std::lock_guard lock(mu_);
      if (!took) {
        failed_ = true;
      } else if (*took < bytes.size()) {
        bytes.erase(0, *took);
        pending_ = std::move(bytes);
      } else {
        return true;
      }
    }
    cv_.notify_all();
    return false;
  }

  // A resize failure is ignored; a device without a window size ignores
  // resizes altogether.
  void resize(int rows, int cols) override {
    if constexpr (requires { dev_.Resize(sysx::WinSize{}); })
      (void)dev_.Resize({static_cast<uint16_t>(rows), static_cast<uint16_t>(cols)});
  }

  // Writes what the strand left over, one message's rest at a time, or, with
  // a pace, what waits in the queue, a window's share at a time. Once a
  // write fails, what the device sent before it went still reaches the page
  // (its output ends by itself), then the session ends.
  void serve() override {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopped_ || failed_ || waiting() > 0; });
      if (stopped_) return;
      if (failed_) break;
      std::size_t n = waiting();
      if (paced()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= windowEnd_) {
          windowEnd_ = now + pace_.every;
          windowLeft_ = pace_.bytes;
        }
        if (windowLeft_ == 0) {
          cv_.wait_until(lock, windowEnd_, [&] { return stopped_; });
          continue;
        }
        n = std::min(n, windowLeft_);
        windowLeft_ -= n;
      }
      std::string bytes = pending_.substr(head_, n);
      head_ += n;
      if (head_ == pending_.size()) {
        pending_.clear();
        head_ = 0;
      }
      // Unpaced, the page waits for every rest; paced, only beyond the queue's size.
      const bool release = !paced() || (heldBack_ && waiting() < pace_.held);
      if (paced() && release) heldBack_ = false;
      lock.unlock();
      const bool written = dev_.Write(bytes).has_value();
      if (written && release) link_->room();
      lock.lock();
      if (!written) {
        failed_ = true;
        break;
      }
    }
    cv_.wait_for(lock, outputGrace, [&] { return stopped_ || outputDone_; });
    lock.unlock();
    link_->end(TermEnd::writeFailed);
  }

  void interrupt() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    dev_.Interrupt();
  }

  void stop() override {
    if (output_.joinable()) output_.join();
  }

  // How long the output may take to end by itself after a write failed.
  static constexpr std::chrono::seconds outputGrace{1};

 private:
  bool paced() const { return pace_.bytes > 0; }
  // The bytes that wait for serve (mu_).
  std::size_t waiting() const { return pending_.size() - head_; }

  // A paced device's input, queued for serve; false once the queue is full.
  bool queue(const std::string& bytes) {
    bool more;
    {
      std::lock_guard lock(mu_);
      // What was written is let go before the queue grows.
      if (head_ > 0 && head_ >= pending_.size() / 2) {
        pending_.erase(0, head_);
        head_ = 0;
      }
      pending_.append(bytes);
      more = waiting() < pace_.held;
      heldBack_ = !more;
    }
    cv_.notify_all();
    return more;
  }

  void outputDone() {
    {
      std::lock_guard lock(mu_);
      outputDone_ = true;
    }
    cv_.notify_all();
  }

  Device& dev_;
  const std::size_t bufBytes_;
  const std::vector<std::string> endNotices_;
  const InputPace pace_;
  std::shared_ptr<TermLink> link_;
  std::thread output_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;      // the rest of a message, or the paced queue, for serve (mu_)
  std::size_t head_ = 0;     // how much of pending_ has been written (mu_)
  bool heldBack_ = false;    // the page waits for room in the paced queue (mu_)
  // The pace's current window: its end and what it still lets through (serve only).
  std::chrono::steady_clock::time_point windowEnd_;
  std::size_t windowLeft_ = 0;
  bool failed_ = false;      // a write failed (mu_)
  bool outputDone_ = false;  // the output thread has ended (mu_)
  bool stopped_ = false;     // the session has ended (mu_)
};

}  // namespace gui

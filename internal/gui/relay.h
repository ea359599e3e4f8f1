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
// the page back. A write that fails (the device hung up under it) ends the
// session; the end of the session wakes both sides.
//
// A Device has Read(span) -> Result<size_t>, Write(string_view) -> Result<>,
// TryWrite(string_view) -> Result<size_t> and Interrupt(), and a window size
// when it has Resize(WinSize); sysx::Pty and sysx::SerialPort are the two.
#pragma once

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

template <class Device>
class LocalDevice final : public TermDevice {
 public:
  LocalDevice(Device& dev, std::size_t bufBytes, std::vector<std::string> endNotices)
      : dev_(dev), bufBytes_(bufBytes), endNotices_(std::move(endNotices)) {}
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

  // Writes what the strand left over, one message's rest at a time. Once a
  // write fails, what the device sent before it went still reaches the page
  // (its output ends by itself), then the session ends.
  void serve() override {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopped_ || failed_ || !pending_.empty(); });
      if (stopped_) return;
      if (!failed_) {
        std::string bytes = std::move(pending_);
        pending_.clear();
        lock.unlock();
        const bool written = dev_.Write(bytes).has_value();
        if (written) link_->room();
        lock.lock();
        if (written) continue;
        failed_ = true;
      }
      cv_.wait_for(lock, outputGrace, [&] { return stopped_ || outputDone_; });
      lock.unlock();
      link_->end(TermEnd::writeFailed);
      return;
    }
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
  std::shared_ptr<TermLink> link_;
  std::thread output_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;      // the rest of a message, for serve (mu_)
  bool failed_ = false;      // a write failed (mu_)
  bool outputDone_ = false;  // the output thread has ended (mu_)
  bool stopped_ = false;     // the session has ended (mu_)
};

}  // namespace gui

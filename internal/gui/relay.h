// A local device relayed over a terminal socket: a program on its PTY (local
// shell, mosh) or a serial port. The device's output goes to the page from a
// task of its own; the page's keystrokes are written to the device on the
// handler's task, and its text messages go to the handler's own treatment.
//
// A Device has read(span) -> Result<size_t>, write(string_view) -> Result<>
// and interrupt() (which makes a waiting read fail at once); sysx::Pty and
// sysx::SerialPort are the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gui/app/app.h"
#include "gui/term.h"
#include "sysx/proc.h"

namespace gui {

// What the session log records of a session when it opens.
struct SessionRecord {
  std::string host;
  std::string address;
  std::string proto;
  std::string tab;
  std::string hostRef;
};

// The PTY size a terminal socket asks for with "rows" and "cols": 24 by 80
// unless both are within 1..65535.
inline sysx::WinSize requestedSize(const Request& r) {
  resizeControl size{queryInt(r, "rows"), queryInt(r, "cols")};
  if (!size.valid()) return {};
  return {static_cast<uint16_t>(size.rows), static_cast<uint16_t>(size.cols)};
}

// The device's output copied to the page on a thread of its own: each read
// (at most bufBytes) is sent as one binary message. When a read fails (the
// device's side has ended, or the device was interrupted) the end notices are
// sent, each as one message, and the task ends; when a send fails it ends
// without them. Destroying it interrupts the device and joins the thread, so
// the device may be closed right after.
template <class Device>
class OutputTask {
 public:
  OutputTask(TermSocket& sock, Device& dev, std::size_t bufBytes, std::vector<std::string> endNotices)
      : dev_(dev), thread_([&sock, &dev, bufBytes, notices = std::move(endNotices)] {
          std::vector<char> buf(bufBytes);
          for (;;) {
            auto n = dev.Read(std::span<char>(buf));
            if (!n) {
              for (const auto& text : notices) sock.write(text);
              return;
            }
            if (!sock.ws().send(std::string_view(buf.data(), *n), true)) return;
          }
        }) {}
  ~OutputTask() {
    dev_.Interrupt();
    thread_.join();
  }
  OutputTask(const OutputTask&) = delete;
  OutputTask& operator=(const OutputTask&) = delete;

 private:
  Device& dev_;
  std::thread thread_;
};

// One session over an open device, from the "open" record to the "close"
// record: records the opening, sends the start notices, starts the output
// task and relays the page's messages (binary ones written to the device as
// one write each, text ones handed to onText) until a socket read or a write
// to the device fails. Then, in this order: the "close" record, and the
// output task stopped and joined. The caller closes the device afterwards and
// the socket after that.
template <class Device, class OnText>
void relaySession(App& app, TermSocket& sock, Device& dev, const SessionRecord& rec,
                  const std::vector<std::string>& startNotices, std::size_t bufBytes,
                  std::vector<std::string> endNotices, OnText onText) {
  int64_t id = app.sessions().Open(rec.host, rec.address, rec.proto, rec.tab, rec.hostRef);
  struct CloseRecord {
    App& app;
    int64_t id;
    ~CloseRecord() { app.sessions().Close(id, "closed"); }
  };
  for (const auto& text : startNotices) sock.write(text);
  OutputTask<Device> output(sock, dev, bufBytes, std::move(endNotices));
  CloseRecord closing{app, id};  // written before the output task stops
  for (;;) {
    auto msg = sock.ws().read();
    if (!msg) return;
    if (!msg->binary) {
      onText(std::string_view(msg->data));
      continue;
    }
    if (!dev.Write(msg->data)) return;
  }
}

// The text messages of a PTY session: a resize with both sizes within
// 1..65535 sets the window size (a failure is ignored); anything else is
// ignored.
inline auto resizeOn(sysx::Pty& pty) {
  return [&pty](std::string_view text) {
    resizeControl size;
    if (!readControl(text, size) || !size.valid()) return;
    (void)pty.Resize({static_cast<uint16_t>(size.rows), static_cast<uint16_t>(size.cols)});
  };
}

}  // namespace gui

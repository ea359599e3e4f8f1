// The progress of an SSH terminal's connection, reported to the page as JSON
// text messages on the terminal socket, and the host-key question.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "errs/error.h"
#include "gui/term.h"
#include "gui/transport/ws.h"
#include "sshx/sshx.h"

namespace gui {

// One progress message; members left out when empty (but for "ms").
struct progressEvent {
  std::string event{};  // "begin", "stage", "hostkey", "ready" or "error"
  std::string title{}, sub{}, stage{}, detail{};
  int64_t step = 0, steps = 0;
  int64_t ms = 0;  // whole milliseconds since the reporter's clock started
  std::string error{};

  template <class F>
  void jsonFields(F& f) {
    f("event", event);
    f("title", title, omitEmpty);
    f("sub", sub, omitEmpty);
    f("stage", stage, omitEmpty);
    f("detail", detail, omitEmpty);
    f("step", step, omitEmpty);
    f("steps", steps, omitEmpty);
    f("ms", ms);
    f("error", error, omitEmpty);
  }
};

// The stages in the order a connection passes them ("steps" is their number)
// and the title shown for each.
inline constexpr int progressSteps = 5;
std::string_view stageTitle(std::string_view stage);
int stagePosition(std::string_view stage);  // 1..5, 0 when not in the order

// How long the page has to answer a host-key question.
inline constexpr std::chrono::seconds hostKeyAnswerTime{120};

// The reporter of one SSH terminal socket. Its lock serialises the events, so
// they leave in the order they took it; after "ready" or "error" only "error"
// events still go out.
class Progress {
 public:
  explicit Progress(WsSession& ws, std::chrono::steady_clock::duration answerTime = hostKeyAnswerTime);

  void begin(const std::string& title, const std::string& sub);
  // The target's Progress callback.
  void stage(sshx::Stage stage, const std::string& detail);
  void ready();
  void fail(const std::string& message);
  // The target's HostKey prompt: asks the page and waits up to 120 seconds
  // for {"trust": true|false}; keystrokes and other messages meanwhile are
  // dropped. An answer that does not come in time declines the key (false),
  // so the dial fails with the usual refusal while the socket is still open
  // to report it; a socket that ended is the prompt's failure.
  errs::Result<bool> askHostKey(const std::string& host, const std::string& keyType, const std::string& fingerprint);

 private:
  void send(progressEvent e);

  WsSession& ws_;
  const std::chrono::steady_clock::duration answerTime_;
  std::mutex mu_;  // guards start_, step_ and done_, and serialises sending
  std::chrono::steady_clock::time_point start_;
  int step_ = 0;
  bool done_ = false;
};

}  // namespace gui

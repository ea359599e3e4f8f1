/*
 * Reports an SSH connection's progress to the page as JSON events on the terminal socket, and asks
 * the page about a host key. Stage names map to positions 1 to 5 in stageOrder, and stage() keeps
 * the highest position reached, so the step never goes back. Every event passes through send,
 * which stamps the milliseconds since begin (or since construction) under the lock. Once ready or
 * fail has run, send drops every event except "error". askHostKey sends a "hostkey" event, then
 * reads the socket until a trust answer arrives or the deadline passes.
 */
#include "gui/progress.h"

#include <array>
#include <utility>

namespace gui {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, progressSteps> stageOrder{{
    {"jump", "Reaching the jump host"},
    {"connect", "Opening the connection"},
    {"verify", "Checking the host key"},
    {"auth", "Signing in"},
    {"session", "Opening a shell"},
}};

}  // namespace

// Positions count from 1 so that 0 can mean a stage not in the order; for example, "verify" gives
// 3 and "rekey" gives 0.
int stagePosition(std::string_view stage) {
  for (std::size_t i = 0; i < stageOrder.size(); ++i)
    if (stageOrder[i].first == stage) return static_cast<int>(i) + 1;
  return 0;
}

std::string_view stageTitle(std::string_view stage) {
  int at = stagePosition(stage);
  // A stage not in the order, such as "rekey", is shown under its own name.
  return at == 0 ? stage : stageOrder[at - 1].second;
}

Progress::Progress(WsSession& ws, std::chrono::steady_clock::duration answerTime)
    : ws_(ws), answerTime_(answerTime), start_(std::chrono::steady_clock::now()) {}

void Progress::send(progressEvent e) {
  std::lock_guard lock(mu_);
  if (done_ && e.event != "error") return;
  // The time is measured from start_, which begin resets, so "ms" counts from the "begin" event
  // when there is one.
  e.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  (void)ws_.send(encodeJSON(toJSON(e)), false);  // a failure to send is ignored
}

void Progress::begin(const std::string& title, const std::string& sub) {
  {
    std::lock_guard lock(mu_);
    start_ = std::chrono::steady_clock::now();
  }
  send({.event = "begin", .title = title, .sub = sub, .steps = progressSteps});
}

void Progress::stage(sshx::Stage stage, const std::string& detail) {
  int step;
  {
    std::lock_guard lock(mu_);
    // Taking the maximum keeps the step from going back: after "verify" (3), a "jump" (1) still
    // reports 3, and an unknown stage (0) reports the step reached so far.
    step_ = std::max(step_, stagePosition(stage));
    step = step_;
  }
  send({.event = "stage",
        .title = std::string(stageTitle(stage)),
        .stage = std::string(stage),
        .detail = detail,
        .step = step,
        .steps = progressSteps});
}

void Progress::ready() {
  // The event goes out before done_ is set, so "ready" itself is not dropped.
  send({.event = "ready", .step = progressSteps, .steps = progressSteps});
  std::lock_guard lock(mu_);
  done_ = true;
}

void Progress::fail(const std::string& message) {
  int step;
  {
    std::lock_guard lock(mu_);
    step = step_;
  }
  send({.event = "error", .step = step, .steps = progressSteps, .error = message});
  std::lock_guard lock(mu_);
  done_ = true;
}

errs::Result<bool> Progress::askHostKey(const std::string& host, const std::string& keyType,
                                        const std::string& fingerprint) {
  send({.event = "hostkey", .title = host, .sub = keyType, .stage = "verify", .detail = fingerprint});
  // The deadline is fixed once, so messages that are ignored do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + answerTime_;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    // The remaining time is clamped at zero so the read never gets a negative timeout.
    if (left <= std::chrono::steady_clock::duration::zero()) left = std::chrono::steady_clock::duration::zero();
    auto m = ws_.read(left);
    // No answer in time: declined. The socket stays open, so the page still
    // learns why the connection failed.
    if (!m && errs::Is(m.error(), errReadDeadline)) return false;
    if (!m) return errs::Fail(m.error());
    if (m->binary) continue;  // keystrokes typed during the question are lost
    trustControl answer;
    // A text message that does not parse, or has no boolean "trust", is skipped and the wait goes
    // on.
    if (!readControl(m->data, answer) || !answer.trust) continue;
    return *answer.trust;
  }
}

}  // namespace gui

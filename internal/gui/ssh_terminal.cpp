// SSH terminals: "GET /api/terminal/{id}" turns a terminal socket into an
// interactive shell on a saved host. The handler dials the host through its
// jump chain while the page is told each stage (and asked about unknown host
// keys), opens a shell on a PTY with the host's environment and startup
// snippet, records the session in the session log, and relays bytes both ways
// until the page or the shell goes.
//
// Once live, the shell is the connection thread's, and so is the socket: the
// socket's event loop is lent to that thread (sshx::Stream::LendThread), so
// the page's keystrokes go straight to the shell (sshx::Stream::Input) and
// the shell's output straight into the socket's bounded send queue and out,
// without changing threads; a page that reads slowly holds the shell back
// through the SSH flow-control window. The end of the shell is noticed at
// once: "Session closed." follows its last output and the session ends.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "gui/app/app.h"
#include "gui/features.h"
#include "gui/progress.h"
#include "gui/term.h"
#include "sshx/shell.h"
#include "sshx/sshx.h"

namespace gui {

namespace {

// The shell's output sink: each chunk goes to the page as one binary message,
// as much of it as the socket's send queue takes; the shell is resumed once
// the queue has room again, so a page that reads slowly holds back the shell
// (through the SSH flow-control window) rather than filling memory.
sshx::OutputFunc toPage(std::shared_ptr<TermLink> link) {
  return [link = std::move(link)](std::string_view chunk, const sshx::ResumeFunc& resume) {
    return link->offer(chunk, resume);
  };
}

// A live shell as a terminal session's device.
class ShellDevice final : public TermDevice {
 public:
  explicit ShellDevice(sshx::Stream& stream) : stream_(stream) {}

  // Output already flows (the sink was given to the shell when it opened);
  // the shell's end ends the session.
  void start(const std::shared_ptr<TermLink>& link) override {
    link_ = link;
    stream_.OnEnd([weak = std::weak_ptr<TermLink>(link)](const std::optional<errs::Error>& err) {
      auto link = weak.lock();
      if (!link) return;
      link->end(err && errs::Is(*err, sshx::ErrWriteFailed) ? TermEnd::writeFailed : TermEnd::deviceEnded);
    });
  }
  bool input(std::string& bytes) override {
    return stream_.Input(std::move(bytes), [weak = std::weak_ptr<TermLink>(link_)] {
      if (auto link = weak.lock()) link->room();
    });
  }
  void resize(int rows, int cols) override { stream_.PostResize(rows, cols); }
  // Nothing of the shell waits: its input is queued and its output offered.
  void interrupt() override {}
  void stop() override { (void)stream_.Close(); }

 private:
  sshx::Stream& stream_;
  std::shared_ptr<TermLink> link_;
};

// The terminal's event loop as what the SSH connection's thread waits
// through once the shell is live.
class LoopWaiter final : public sshx::Waiter {
 public:
  explicit LoopWaiter(std::shared_ptr<EventLoop> loop) : loop_(std::move(loop)) {}
  int wait(std::vector<pollfd>& fds) override { return loop_->wait(fds); }
  void released() override { loop_->release(); }

 private:
  std::shared_ptr<EventLoop> loop_;
};

// A size from the query as the shell takes it: within 1..65535, else 0 ("no
// size").
int cells(int64_t n) { return n >= 1 && n <= 65535 ? static_cast<int>(n) : 0; }

void serveTerminal(App& app, Request& r) {
  const std::string ref = r.pathValue("id");
  const int rows = cells(queryInt(r, "rows"));
  const int cols = cells(queryInt(r, "cols"));
  const std::string tab = r.query("tab");

  // The socket gets a loop of its own: until the shell is live a runner
  // thread serves it, then the SSH connection's thread does (see EventLoop),
  // and once that connection has ended the runner again. Declared first, it
  // goes last, after the session and its socket.
  auto loop = std::make_shared<EventLoop>();
  auto term = TermSession::accept(app, r, loop.get());
  if (!term) return;  // the WebSocket side has answered
  Progress report(*term);

  // A step before the live shell failed: the "error" event and the red
  // notice (the socket delivers them before it drops).
  auto refuse = [&](const errs::Error& err) {
    const std::string text = friendly(err);
    report.fail(text);
    term->write(notice::failure(text));
  };

  auto built = app.hold([&](App::Held& h) { return h.target(ref); });
  if (!built) return refuse(built.error());
  const model::Host& host = built->resolved.Host;
  sshx::Target target = built->target;
  report.begin(host.Title(), fmt::format("SSH {}:{}", target.Address, target.Port));

  target.Progress = [&report](sshx::Stage stage, const std::string& detail) { report.stage(stage, detail); };
  target.HostKey = [&report](const std::string& h, const std::string& type, const std::string& fp) {
    return report.askHostKey(h, type, fp);
  };
  if (target.Jump) {
    auto jump = std::make_shared<sshx::Target>(*target.Jump);
    jump->HostKey = target.HostKey;
    target.Jump = std::move(jump);
  }

  auto dialed = sshx::Dial(target);
  if (!dialed) return refuse(dialed.error());
  std::shared_ptr<sshx::Client> client = std::move(*dialed);
  // A page that went away during the dial gets no shell, and no startup
  // snippet is typed into one.
  if (term->gone()) return client->Close();

  std::string startup;
  if (!host.StartupSnippet.empty()) {
    // A snippet that is gone starts the shell without a startup command.
    startup = app.hold([&](App::Held& h) {
      auto snippet = h.store().Snippet(host.StartupSnippet);
      return snippet ? snippet->Command : std::string();
    });
  }

  term->open(app, {host.Title(), host.Address, "ssh", tab, ref});
  report.stage(sshx::StageSession, "opening a shell");
  auto opened = sshx::OpenShell(*client, toPage(term->link()), rows, cols, startup, built->resolved.Env);
  if (!opened) {
    refuse(opened.error());
    return client->Close();  // the "close" record follows as the session goes
  }
  std::unique_ptr<sshx::Stream> stream = std::move(*opened);
  report.ready();
  if (!stream->HasPTY()) term->write(notice::status("(this host does not grant a terminal)"));

  (void)stream->LendThread(std::make_shared<LoopWaiter>(loop));
  ShellDevice shell(*stream);
  term->run(shell, {}, notice::ended("Session closed."));
  client->Close();
  // The socket is dropped as the session goes.
}

}  // namespace

void registerSSHTerminalRoutes(Routes& routes, App& app) {
  routes.handle("GET /api/terminal/{id}", [&app](Reply&, Request& r) { serveTerminal(app, r); });
}

}  // namespace gui

// SSH terminals: "GET /api/terminal/{id}" turns a terminal socket into an
// interactive shell on a saved host. The handler dials the host through its
// jump chain while the page is told each stage (and asked about unknown host
// keys), opens a shell on a PTY with the host's environment and startup
// snippet, records the session in the session log, and relays bytes both ways
// until the page or the shell goes.
//
// Threads of one session: the handler's (dial, socket reads, input to the
// shell, resizes), the connection's (shell output into the socket's bounded
// send queue, see wsWriter) and a waiter that notices the end of the shell at
// once: it writes "Session closed." after the last output and drops the
// socket, which ends the handler's reading.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "gui/app/app.h"
#include "gui/features.h"
#include "gui/progress.h"
#include "gui/term.h"
#include "sshx/shell.h"
#include "sshx/sshx.h"

namespace gui {

namespace {

// How long the last output and "Session closed." may take to reach the page
// before the socket is dropped anyway.
constexpr auto lastWordsTime = std::chrono::seconds(5);

// The shell's output sink: each chunk goes to the page as one binary message,
// as much of it as the socket's send queue takes; the shell is resumed once
// the queue has room again, so a page that reads slowly holds back the shell
// (through the SSH flow-control window) rather than filling memory.
sshx::OutputFunc wsWriter(std::shared_ptr<WsSession> ws) {
  return [ws = std::move(ws)](std::string_view chunk, const sshx::ResumeFunc& resume) {
    return ws->offer(chunk, resume);
  };
}

// A size from the query or a resize as the shell takes it: within 1..65535,
// else 0 ("no size").
int cells(int64_t n) { return n >= 1 && n <= 65535 ? static_cast<int>(n) : 0; }

// The phases of a live shell, decided once: it ended by itself, or the
// handler ended the session first.
enum : int { live, shellEnded, stopping };

void serveTerminal(App& app, Request& r) {
  const std::string ref = r.pathValue("id");
  const int rows = cells(queryInt(r, "rows"));
  const int cols = cells(queryInt(r, "cols"));
  const std::string tab = r.query("tab");

  auto sock = TermSocket::accept(app, r);
  if (!sock) return;  // the WebSocket side has answered
  WsSession& ws = sock->ws();
  Progress report(ws);

  // A step before the live shell failed: the "error" event and the red
  // notice (the socket delivers them before it drops).
  auto refuse = [&](const errs::Error& err) {
    const std::string text = friendly(err);
    report.fail(text);
    sock->write(notice::failure(text));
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
  if (ws.ended()) return client->Close();

  std::string startup;
  if (!host.StartupSnippet.empty()) {
    // A snippet that is gone starts the shell without a startup command.
    startup = app.hold([&](App::Held& h) {
      auto snippet = h.store().Snippet(host.StartupSnippet);
      return snippet ? snippet->Command : std::string();
    });
  }

  const int64_t id = app.sessions().Open(host.Title(), host.Address, "ssh", tab, ref);
  report.stage(sshx::StageSession, "opening a shell");
  auto opened = sshx::OpenShell(*client, wsWriter(sock->shared()), rows, cols, startup, built->resolved.Env);
  if (!opened) {
    refuse(opened.error());
    app.sessions().Close(id, "closed");
    return client->Close();
  }
  std::unique_ptr<sshx::Stream> stream = std::move(*opened);
  report.ready();
  if (!stream->HasPTY()) sock->write(notice::status("(this host does not grant a terminal)"));

  std::atomic<int> phase{live};
  std::thread waiter([&] {
    (void)stream->Wait();  // also a lost connection ends the shell
    int expected = live;
    if (!phase.compare_exchange_strong(expected, shellEnded)) return;  // the handler is ending it
    // All output has been queued by now: the notice follows it, unless the
    // page reads nothing of it in time.
    if (ws.flush(lastWordsTime)) {
      sock->write(notice::ended("Session closed."));
      (void)ws.flush(lastWordsTime);
    }
    ws.drop();
  });

  for (;;) {
    auto m = ws.read();
    // A message after the shell's end is dropped: the waiter is saying so.
    if (!m || phase.load() != live) break;
    if (!m->binary) {
      resizeControl size;
      if (readControl(m->data, size) && size.valid())
        (void)stream->Resize(static_cast<int>(size.rows), static_cast<int>(size.cols));
      continue;
    }
    if (!stream->Write(m->data)) break;
  }

  int expected = live;
  phase.compare_exchange_strong(expected, stopping);
  (void)stream->Close();  // ends the waiter's Wait when the shell still runs
  waiter.join();
  app.sessions().Close(id, "closed");
  client->Close();
  // The socket is dropped as sock goes.
}

}  // namespace

void registerSSHTerminalRoutes(Routes& routes, App& app) {
  routes.handle("GET /api/terminal/{id}", [&app](Reply&, Request& r) { serveTerminal(app, r); });
}

}  // namespace gui

// "GET /api/local-terminal": the user's login shell on a PTY of this machine,
// relayed over a terminal socket.
#include <sys/stat.h>

#include <cstdlib>

#include "gui/app/app.h"
#include "gui/features.h"
#include "gui/relay.h"
#include "gui/term.h"
#include "sysx/proc.h"

namespace gui {

namespace {

// The shell's working folder: the home folder, or this process's own (empty)
// when there is no home folder to enter.
std::string shellFolder() {
  const char* home = std::getenv("HOME");
  struct stat st;
  if (home == nullptr || *home == '\0' || ::stat(home, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return home;
}

void localTerminal(App& app, Request& r) {
  auto size = requestedSize(r);
  std::string tab = r.query("tab");
  auto sock = TermSocket::accept(app, r);
  if (!sock) return;

  const char* shell = std::getenv("SHELL");
  std::string program = shell != nullptr && *shell != '\0' ? shell : "/bin/zsh";
  sysx::Command cmd{program, {"-l"}, sysx::EnvironWith({"TERM=xterm-256color"}), shellFolder()};
  auto pty = sysx::Pty::Start(cmd, size);
  if (!pty) return sock->write(notice::failure(pty.error().Text()));

  relaySession(app, *sock, **pty, {"Local Terminal", program, "local", tab, ""}, {}, 32768,
               {notice::ended("\u2014 shell exited \u2014")}, resizeOn(**pty));
}

}  // namespace

void registerLocalTerminalRoutes(Routes& routes, App& app) {
  routes.handle("GET /api/local-terminal", [&app](Reply&, Request& r) { localTerminal(app, r); });
}

}  // namespace gui

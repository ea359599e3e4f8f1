// "GET /api/mosh" (is mosh installed?) and "GET /api/mosh/{id}": the mosh
// client on a PTY against a saved host, handed the host's user, port, key and
// jump host on the ssh command line it is given with "--ssh=".
#include <algorithm>

#include <fmt/format.h>

#include "gui/app/app.h"
#include "gui/app/json.h"
#include "gui/features.h"
#include "gui/mosh.h"
#include "gui/relay.h"
#include "gui/term.h"
#include "gui/transport/jsonio.h"
#include "sysx/proc.h"

namespace gui {

namespace {

// ASCII controls, DEL and the C1 controls (U+0080 to U+009F in UTF-8).
bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

// Why a user name or address cannot go on ssh's command line, if it cannot:
// one that starts with "-" would be read as an option (of mosh, or of ssh:
// "-oProxyCommand=..." runs a command here), a control character has no
// business in either.
errs::Result<> refusal(std::string_view what, std::string_view value) {
  if (value.starts_with('-'))
    return errs::Fail(errs::Errorf("Refusing to start mosh: the {} {} starts with \"-\".", what, errs::Quote(value)));
  if (hasControl(value))
    return errs::Fail(
        errs::Errorf("Refusing to start mosh: the {} {} contains a control character.", what, errs::Quote(value)));
  return {};
}

std::string userAt(const MoshHop& hop) { return hop.user.empty() ? hop.address : hop.user + "@" + hop.address; }

bool defaultPort(int64_t port) { return port == 22 || port == 0; }

// How fast a mosh tab's input goes to mosh-client: 512 bytes every 10 ms
// (50 KB/s), with up to 8 MiB waiting for its turn. mosh-server writes what
// its client sent in one go to the shell, with a blocking write, and reads
// none of the shell's output meanwhile: a program that echoes what it reads
// (a shell whose prompt does not bracket pastes, one reading a here-document
// line by line) stops once its output fills the terminal, and the two wait
// on each other for good, Ctrl-C and the close included. So the input must
// reach the host no faster than such a program takes it, and little at a
// time: bash at its prompt wedged here fed 200 KB/s (4 KB a write) and took
// 100 KB/s, so this pace keeps a margin of two for slower hosts. The client
// sends at most every 20 ms on a near link and every 250 ms on a far one, so
// each write of the server is 1 KB to 12.5 KB, within what a terminal holds.
constexpr InputPace moshInputPace{512, std::chrono::milliseconds(10), 8 << 20};

std::string trimSpace(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(blanks) - first + 1));
}

void moshTerminal(App& app, Request& r) {
  auto size = requestedSize(r);
  std::string ref = r.pathValue("id");
  std::string tab = r.query("tab");
  auto term = TermSession::accept(app, r);
  if (!term) return;

  // Only the program's path is needed here; its version is not asked for.
  auto program = sysx::LookPath("mosh");
  if (!program) return term->write(notice::failure(moshHint));

  struct Found {
    model::Host host;
    store::Resolved resolved;
    std::optional<MoshHop> jump;
  };
  auto found = app.hold([&](App::Held& h) -> errs::Result<Found> {
    auto host = h.store().Host(ref);
    if (!host) return errs::Fail(host.error());
    auto resolved = h.store().Resolve(*host);
    if (!resolved) return errs::Fail(errs::Error(friendly(resolved.error())));
    Found f{*host, std::move(*resolved), std::nullopt};
    // A jump host that is not found is left out; one that does not resolve
    // is passed by its address alone.
    if (!f.resolved.Jump.empty()) {
      if (auto jump = h.store().Host(f.resolved.Jump)) {
        auto jr = h.store().Resolve(*jump);
        f.jump = jr ? MoshHop{jr->Identity.Username, jump->Address, jr->Port} : MoshHop{"", jump->Address, 0};
      }
    }
    return f;
  });
  if (!found) return term->write(notice::failure(found.error().Text()));

  std::string key;
  if (const auto& path = found->resolved.Identity.KeyPath; !path.empty()) {
    // Without a home folder a "~" path cannot be expanded: no "-i" then.
    if (auto expanded = sshx::ExpandPath(path)) key = *expanded;
  }
  const auto& host = found->host;
  auto cmd = moshCommand({found->resolved.Identity.Username, host.Address, found->resolved.Port}, key, found->jump);
  if (!cmd) return term->write(notice::failure(cmd.error().Text()));

  sysx::Command run{*program, cmd->args,
                    sysx::EnvironWith({"TERM=xterm-256color", "LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8"}), ""};
  auto pty = sysx::Pty::Start(run, size);
  if (!pty) return term->write(notice::failure(pty.error().Text()));

  LocalDevice<sysx::Pty> dev(**pty, 32768,
                             {notice::ended("\u2014 mosh exited \u2014"),
                              notice::status("If it could not start, the host needs mosh-server:  sudo apt install mosh")},
                             moshInputPace);
  term->open(app, {host.Title(), host.Address, "mosh", tab, ref});
  term->run(dev, {notice::opening("mosh " + cmd->destination)});
  // Its terminal gone, mosh-client tells its server on the host to end: it
  // has the time for that before it is killed.
  (*pty)->End(moshShutdownTime);
}

}  // namespace

std::string moshWord(std::string_view word) {
  bool plain = !word.empty() && std::ranges::none_of(word, [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= ' ' || c >= 0x7F || c == '"' || c == '\'' || c == '\\' || c == '$' || c == '`';
  });
  if (plain) return std::string(word);
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

errs::Result<MoshCommand> moshCommand(const MoshHop& host, const std::string& keyPath,
                                      const std::optional<MoshHop>& jump) {
  // The destination and the jump argument start with a user name or an
  // address, so checking these checks them too.
  if (auto ok = refusal("user name", host.user); !ok) return errs::Fail(ok.error());
  if (auto ok = refusal("address", host.address); !ok) return errs::Fail(ok.error());
  if (jump) {
    if (auto ok = refusal("jump host's user name", jump->user); !ok) return errs::Fail(ok.error());
    if (auto ok = refusal("jump host's address", jump->address); !ok) return errs::Fail(ok.error());
  }

  MoshCommand out;
  out.destination = userAt(host);
  out.words = {"ssh"};
  if (!defaultPort(host.port)) out.words.insert(out.words.end(), {"-p", std::to_string(host.port)});
  if (!keyPath.empty()) out.words.insert(out.words.end(), {"-i", keyPath});
  if (jump) {
    std::string arg = userAt(*jump);
    if (!defaultPort(jump->port)) arg += ":" + std::to_string(jump->port);
    out.words.insert(out.words.end(), {"-J", arg});
  }
  std::string ssh = "--ssh=";
  for (std::size_t i = 0; i < out.words.size(); ++i) ssh += (i ? " " : "") + moshWord(out.words[i]);
  out.args.push_back(std::move(ssh));
  if (jump) out.args.push_back("--experimental-remote-ip=remote");
  out.args.push_back(out.destination);
  return out;
}

moshStatus findMosh() {
  moshStatus st;
  auto path = sysx::LookPath("mosh");
  if (!path) {
    st.hint = std::string(moshHint);
    return st;
  }
  st.available = true;
  st.path = *path;
  auto ran = sysx::RunForOutput({*path, {"--version"}, sysx::EnvironWith({}), ""}, moshVersionLimit);
  if (ran && ran->exitStatus == 0) st.version = trimSpace(std::string_view(ran->output).substr(0, ran->output.find('\n')));
  return st;
}

void registerMoshRoutes(Routes& routes, App& app) {
  routes.handle("GET /api/mosh", [](Reply& w, Request&) { writeJSON(w, 200, toJSON(findMosh())); });
  routes.handle("GET /api/mosh/{id}", [&app](Reply&, Request& r) { moshTerminal(app, r); });
}

}  // namespace gui

// SSH terminal sockets of the running program, against real sshd: the
// progress events and the host-key question, jump chains, PTY sizes and
// resizes, the end of the shell, refusals, message limits and the session
// log's records.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/gate.h"
#include "support/program.h"
#include "support/sshd.h"
#include "support/termclient.h"
#include "support/vaultfile.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;
using nlohmann::json;
using testsupport::TermClient;
using namespace std::chrono_literals;

const std::string sessionClosed = "\r\n\x1b[38;5;243mSession closed.\x1b[0m\r\n";
const std::string noTerminal = "\x1b[38;5;243m(this host does not grant a terminal)\x1b[0m\r\n";
std::string redNotice(const std::string& text) { return "\r\n\x1b[31m" + text + "\x1b[0m\r\n"; }

// A program with a vault of hosts that all log in as root with one key.
class SshTerm : public ::testing::Test {
 protected:
  // Writes the vault (hosts and snippets: ID -> command) and starts the
  // program on it.
  void start(std::vector<ts::VaultHost> hosts, const std::map<std::string, std::string>& snippets = {}) {
    for (auto& h : hosts) h.key = user.privatePath.string();
    std::string more;
    if (!snippets.empty()) more += "snippets:\n";
    for (const auto& [id, command] : snippets)
      more += "- id: " + ts::yamlQuoted(id) + "\n  name: " + ts::yamlQuoted(id) + "\n  command: " +
              ts::yamlQuoted(command) + "\n";
    ts::WriteVault(home, hosts, more);
    program = std::make_unique<ts::Program>(QUILLOT_APP, home);
  }

  // A trusted server (with opts) behind the host "box" (label "Box"), and
  // the program on it.
  ts::Sshd& serve(ts::SshdOptions opts = {}) {
    opts.authorized = {user.publicLine};
    server = std::make_unique<ts::Sshd>(opts);
    trust(*server);
    start({{.id = "box", .port = server->Port(), .label = "Box"}});
    return *server;
  }
  // A terminal to "box" that has reported "ready".
  std::unique_ptr<TermClient> live() {
    auto c = open("box");
    auto events = untilReady(*c);
    EXPECT_EQ(events.back()["event"], "ready") << events.back();
    return c;
  }

  void trust(const ts::Sshd& sshd, const std::string& name = {}) {
    std::string text = fs::exists(knownHosts()) ? ts::ReadFile(knownHosts()) : "";
    for (const auto& l : sshd.KnownHostsLines(name)) text += l + "\n";
    fs::create_directories(home / ".ssh");
    ts::WriteFile(knownHosts(), text);
  }
  fs::path knownHosts() const { return home / ".ssh" / "known_hosts"; }

  std::unique_ptr<TermClient> open(const std::string& id, const std::string& query = "rows=33&cols=101&tab=t1") {
    return std::make_unique<TermClient>(*program, "/api/terminal/" + id + "?" + query);
  }

  json sessions() {
    auto r = program->Call("GET", "/api/sessions");
    EXPECT_EQ(r.code, 200);
    return json::parse(r.body);
  }
  // The session rows once the newest one has the status (the close record
  // follows the drop closely, not before it).
  json sessionsOnce(const std::string& status) {
    json rows;
    for (int i = 0; i < 100; ++i) {
      rows = sessions();
      if (!rows.empty() && rows[0]["status"] == status) break;
      std::this_thread::sleep_for(50ms);
    }
    return rows;
  }

  // Events up to and including "ready"; fails on anything else.
  std::vector<json> untilReady(TermClient& c) {
    std::vector<json> out;
    for (;;) {
      json e = c.Event();
      out.push_back(e);
      if (e["event"] == "ready" || e["event"] == "error") return out;
    }
  }

  // Runs a line in the shell and returns what it printed between markers.
  std::string run(TermClient& c, const std::string& line) {
    c.Send("echo \"@@$(" + line + ")@@\"\n");
    std::string out = c.Until("@@\r\n");
    std::smatch m;
    std::regex re("@@([^@$]*)@@\r\n");
    if (!std::regex_search(out, m, re)) return "no answer in: " + out;
    return m[1];
  }

  ts::TempDir dir{"sshterm"};
  fs::path home = dir.Path() / "home";
  ts::KeyPair user = [this] {
    fs::create_directories(dir.Path() / "keys");
    return ts::KeyPair::Make(dir.Path() / "keys" / "id");
  }();
  std::unique_ptr<ts::Program> program;
  std::unique_ptr<ts::Sshd> server;  // the one of serve
};

// The host key of a server that is not yet known: the question, what is
// dropped while it waits, and the answer that trusts the key.
TEST_F(SshTerm, DirectDialAsksAndTrusts) {
  ts::Sshd sshd({.authorized = {user.publicLine}});
  start({{.id = "box", .port = sshd.Port(), .label = "Box"}});
  auto c = open("box");
  const std::string addr = fmt::format("127.0.0.1:{}", sshd.Port());
  const std::string fp = sshd.HostFingerprints().at(0);

  json begin = c->Event();
  EXPECT_EQ(begin["event"], "begin");
  EXPECT_EQ(begin["title"], "Box");
  EXPECT_EQ(begin["sub"], "SSH " + addr);
  EXPECT_EQ(begin["steps"], 5);
  EXPECT_FALSE(begin.contains("step"));
  EXPECT_TRUE(begin["ms"].is_number_integer());
  json connect = c->Event();
  EXPECT_EQ(connect, json::parse(fmt::format(R"({{"event":"stage","title":"Opening the connection","stage":"connect",)"
                                             R"("detail":"{}","step":2,"steps":5,"ms":{}}})",
                                             addr, connect["ms"].get<int64_t>())));
  json verify = c->Event();
  EXPECT_EQ(verify["stage"], "verify");
  EXPECT_EQ(verify["title"], "Checking the host key");
  EXPECT_EQ(verify["step"], 3);
  EXPECT_EQ(verify["detail"], fp);
  EXPECT_TRUE(verify["detail"].get<std::string>().starts_with("SHA256:"));
  json ask = c->Event();
  EXPECT_EQ(ask, json::parse(fmt::format(R"({{"event":"hostkey","title":"{}","sub":"ssh-ed25519","stage":"verify",)"
                                         R"("detail":"{}","ms":{}}})",
                                         addr, fp, ask["ms"].get<int64_t>())));

  // Dropped while the question waits: keystrokes, answers that are no
  // boolean, and a resize.
  c->Send("echo typed-during-question\n");
  c->SendText(R"({"trust":null})");
  c->SendText(R"({"trust":"yes"})");
  c->SendText(R"({"rows":30,"cols":100})");
  c->SendText("not json");
  EXPECT_FALSE(c->Next(500ms)) << "the question must still wait";

  c->SendText(R"({"trust":true})");
  auto rest = untilReady(*c);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0]["stage"], "auth");
  EXPECT_EQ(rest[0]["detail"], "root");
  EXPECT_EQ(rest[0]["step"], 4);
  EXPECT_EQ(rest[1]["stage"], "session");
  EXPECT_EQ(rest[1]["title"], "Opening a shell");
  EXPECT_EQ(rest[1]["detail"], "opening a shell");
  EXPECT_EQ(rest[1]["step"], 5);
  EXPECT_EQ(rest[2]["event"], "ready");
  EXPECT_EQ(rest[2]["step"], 5);

  std::string known = ts::ReadFile(knownHosts());
  EXPECT_NE(known.find(fmt::format("[127.0.0.1]:{} ssh-ed25519 ", sshd.Port())), std::string::npos) << known;

  // The size asked for in the query, not the resize sent during the question.
  EXPECT_EQ(run(*c, "stty size"), "33 101");
  c->Send("exit\n");
  std::string out = c->Until(sessionClosed);
  EXPECT_EQ(out.find("typed-during-question"), std::string::npos) << out;
  EXPECT_EQ(c->CloseCode(), ts::closeDropped);

  auto rows = sessionsOnce("closed");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["host"], "Box");
  EXPECT_EQ(rows[0]["address"], "127.0.0.1");
  EXPECT_EQ(rows[0]["kind"], "ssh");
  EXPECT_EQ(rows[0]["tab"], "t1");
  EXPECT_EQ(rows[0]["host_id"], "box");
  EXPECT_EQ(rows[0]["status"], "closed");
  EXPECT_TRUE(rows[0].contains("ended"));
}

// Trust in a known_hosts file whose last line has no line feed (written by
// hand): the key goes on a line of its own, every byte before it stays, and
// OpenSSH and the next dial both read the file.
TEST_F(SshTerm, TrustedKeyGoesOnALineOfItsOwn) {
  ts::Sshd sshd({.authorized = {user.publicLine}});
  start({{.id = "box", .port = sshd.Port(), .label = "Box"}});
  const std::string before = "# written by hand\nbuild.example " + user.typeName + " " + user.blobB64;
  ts::WriteFile(knownHosts(), before);

  auto c = open("box");
  for (json e = c->Event(); e["event"] != "hostkey"; e = c->Event()) ASSERT_NE(e["event"], "error") << e;
  c->SendText(R"({"trust":true})");
  EXPECT_EQ(untilReady(*c).back()["event"], "ready");
  const std::string name = fmt::format("[127.0.0.1]:{}", sshd.Port());
  EXPECT_EQ(ts::ReadFile(knownHosts()), before + "\n" + sshd.KnownHostsLines().at(0) + "\n");
  for (const auto& [host, line] : {std::pair{name, "3"}, std::pair{std::string("build.example"), "2"}}) {
    auto found = ts::RunProgram({"ssh-keygen", "-F", host, "-f", knownHosts().string()});
    EXPECT_EQ(found.status, 0) << host;
    EXPECT_NE(found.output.find("found: line " + std::string(line)), std::string::npos) << found.output;
  }
  c->Close();

  auto again = open("box");
  auto events = untilReady(*again);
  EXPECT_EQ(events.back()["event"], "ready") << events.back();
  for (const auto& e : events) EXPECT_NE(e["event"], "hostkey") << "asked again";
}

// Declining the key fails the dial: "error" with the refusal, the red notice,
// and the socket dropped; nothing is recorded anywhere.
TEST_F(SshTerm, DeclinedKey) {
  ts::Sshd sshd({.authorized = {user.publicLine}});
  start({{.id = "box", .port = sshd.Port()}});
  auto c = open("box");
  for (json e = c->Event(); e["event"] != "hostkey"; e = c->Event()) ASSERT_NE(e["event"], "error") << e;
  c->SendText(R"({"trust":false})");
  json err = c->Event();
  EXPECT_EQ(err["event"], "error");
  EXPECT_EQ(err["step"], 3);
  EXPECT_EQ(err["steps"], 5);
  const std::string text = err["error"];
  EXPECT_NE(text.find(fmt::format("host key for 127.0.0.1:{} was not accepted", sshd.Port())), std::string::npos)
      << text;
  auto notice = c->Next();
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->binary);
  EXPECT_EQ(notice->data, redNotice(text));
  EXPECT_EQ(c->CloseCode(), ts::closeDropped);
  EXPECT_EQ(ts::ReadFile(knownHosts()), "");
  EXPECT_EQ(sessions(), json::array());
}

// A host behind a jump host, neither of them known: "jump" comes first, each
// hop is asked about, and the step never goes back.
TEST_F(SshTerm, JumpChainAsksForEachHop) {
  ts::Sshd bastion({.authorized = {user.publicLine}});
  ts::Sshd inner({.authorized = {user.publicLine}});
  start({{.id = "bastion", .port = bastion.Port()}, {.id = "inner", .port = inner.Port(), .jump = "bastion"}});
  auto c = open("inner");
  const std::string jumpAddr = fmt::format("127.0.0.1:{}", bastion.Port());
  const std::string innerAddr = fmt::format("127.0.0.1:{}", inner.Port());

  std::vector<std::string> seen;
  for (;;) {
    json e = c->Event();
    std::string what = e["event"].get<std::string>();
    if (e.contains("stage")) what += " " + e["stage"].get<std::string>();
    if (e.contains("step")) what += " " + std::to_string(e["step"].get<int>());
    if (e["event"] == "stage" && (e["stage"] == "jump" || e["stage"] == "connect")) what += " " + e["detail"].get<std::string>();
    if (e["event"] == "hostkey") {
      what += " " + e["title"].get<std::string>();
      c->SendText(R"({"trust":true})");
    }
    seen.push_back(what);
    if (e["event"] == "ready" || e["event"] == "error") break;
  }
  std::vector<std::string> want = {
      "begin",
      "stage jump 1 " + jumpAddr,
      "stage connect 2 " + jumpAddr,
      "stage verify 3",
      "hostkey verify " + jumpAddr,
      "stage auth 4",
      "stage connect 4 " + innerAddr,
      "stage verify 4",
      "hostkey verify " + innerAddr,
      "stage auth 4",
      "stage session 5",
      "ready 5",
  };
  EXPECT_EQ(seen, want);
  std::string known = ts::ReadFile(knownHosts());
  EXPECT_NE(known.find(fmt::format("[127.0.0.1]:{} ", bastion.Port())), std::string::npos) << known;
  EXPECT_NE(known.find(fmt::format("[127.0.0.1]:{} ", inner.Port())), std::string::npos) << known;
  // The shell is the inner host's: its sshd has the connection.
  EXPECT_EQ(run(*c, "echo $SSH_CONNECTION | cut -d' ' -f4"), std::to_string(inner.Port()));
}

// The PTY's size: the query's when both are usable, else 24 by 80; resizes
// with integer sizes within 1..65535 change it, anything else does not. Also
// the host's environment and its startup snippet.
TEST_F(SshTerm, SizesResizesEnvironmentAndStartup) {
  ts::Sshd sshd({.authorized = {user.publicLine}});
  trust(sshd);
  const fs::path marker = dir.Path() / "startup-ran";
  start({{.id = "box", .port = sshd.Port(), .startup = "hello", .env = {{"QUILLOT_GREETING", "hi there"}}}},
        {{"hello", "touch " + marker.string()}});

  struct Case {
    std::string query, size;
  };
  for (const Case& k : std::vector<Case>{{"rows=33&cols=101", "33 101"},
                                         {"", "24 80"},
                                         {"rows=50&cols=0", "24 80"},
                                         {"rows=-5&cols=100", "24 80"},
                                         {"rows=40&cols=x", "24 80"},
                                         {"rows=4294967346&cols=100", "24 80"}}) {
    SCOPED_TRACE(k.query);
    auto c = open("box", k.query);
    ASSERT_EQ(untilReady(*c).back()["event"], "ready");
    EXPECT_EQ(run(*c, "stty size"), k.size);
  }
  EXPECT_TRUE(fs::exists(marker));

  auto c = open("box");
  ASSERT_EQ(untilReady(*c).back()["event"], "ready");
  EXPECT_EQ(run(*c, "printenv QUILLOT_GREETING"), "hi there");
  c->SendText(R"({"rows":40,"cols":120})");
  EXPECT_EQ(run(*c, "stty size"), "40 120");
  for (const char* ignored : {R"({"rows":40})", R"({"rows":0,"cols":0})", R"({"rows":70000,"cols":100})",
                              R"({"rows":4294967346,"cols":100})", R"({"rows":-1,"cols":100})",
                              R"({"rows":30.5,"cols":100})", R"({"rows":"30","cols":"100"})", R"({"trust":true})",
                              "[30,100]"})
    c->SendText(ignored);
  EXPECT_EQ(run(*c, "stty size"), "40 120");
  c->SendText(R"({"rows":65535,"cols":65535})");
  EXPECT_EQ(run(*c, "stty size"), "65535 65535");
}

// The shell's end is seen at once: the last output, "Session closed.", the
// drop and the close record, without a message from the page.
TEST_F(SshTerm, ExitEndsTheTab) {
  auto& sshd = serve();
  auto c = live();
  ASSERT_EQ(run(*c, "echo up"), "up");
  auto live = sessions();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["status"], "connected");

  c->Send("echo last-words; exit\n");
  std::string out = c->Until(sessionClosed, 20s);
  ASSERT_NE(out.find(sessionClosed), std::string::npos) << out;
  EXPECT_LT(out.rfind("last-words"), out.find(sessionClosed));
  EXPECT_TRUE(out.ends_with(sessionClosed)) << out;
  EXPECT_EQ(c->CloseCode(10s), ts::closeDropped);
  auto rows = sessionsOnce("closed");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "closed");
  EXPECT_TRUE(rows[0].contains("ended"));
  EXPECT_TRUE(sshd.WaitNoConnections());
}

// A paste larger than the shell takes at once (sent as the page sends it, in
// messages of up to 64 KiB, faster than the PTY reads) reaches the shell
// whole and in order, and the shell answers after it.
TEST_F(SshTerm, APasteArrivesWhole) {
  serve();
  auto c = live();
  ASSERT_EQ(run(*c, "echo up"), "up");
  constexpr std::size_t size = 600000;
  std::string paste(size, '\0');
  std::uint32_t x = 12345;
  for (auto& ch : paste) {
    x = x * 1103515245 + 12345;
    ch = static_cast<char>('a' + (x >> 16) % 26);
  }
  // Raw and without echo, so that the bytes reach `cksum` as they are.
  c->Send(fmt::format("stty raw -echo; echo @@R\"\"AW@@; head -c {} | cksum; stty sane\n", size));
  (void)c->Until("@@RAW@@");
  for (std::size_t at = 0; at < size; at += 64 << 10) c->Send(std::string_view(paste).substr(at, 64 << 10));
  std::string out = c->Until(fmt::format(" {}", size), 60s);
  // The checksum of the same bytes, by the same program, here.
  const fs::path file = dir.Path() / "paste";
  ts::WriteFile(file, paste);
  auto want = ts::RunProgram({"sh", "-c", "cksum < " + file.string()});
  ASSERT_EQ(want.status, 0);
  const std::string sum = want.output.substr(0, want.output.find(' '));
  EXPECT_NE(out.find(sum + " " + std::to_string(size)), std::string::npos)
      << "want " << sum << " in: " << out.substr(out.size() > 200 ? out.size() - 200 : 0);
  EXPECT_EQ(run(*c, "echo after"), "after");
}

// The connection lost under a live shell (its server side killed) ends the
// tab as the shell's end does: what came before, "Session closed.", the drop
// and the close record; the socket, served by the connection's thread while
// it lived, is still served after it.
TEST_F(SshTerm, ConnectionLostEndsTheTab) {
  auto& sshd = serve();
  auto c = live();
  ASSERT_EQ(run(*c, "echo up"), "up");
  // The shell's parent is the server's process for this connection, and its
  // parent the one that watches it.
  c->Send("echo going; kill -9 $PPID $(ps -o ppid= -p $PPID)\n");
  std::string out = c->Until(sessionClosed, 20s);
  ASSERT_NE(out.find(sessionClosed), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(sessionClosed)) << out;
  EXPECT_EQ(c->CloseCode(10s), ts::closeDropped);
  auto rows = sessionsOnce("closed");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "closed");
  EXPECT_TRUE(sshd.WaitNoConnections());
}

// The page closing its socket ends the session: the shell and the connection
// go, and the close record is written.
TEST_F(SshTerm, PageClosesTheSocket) {
  auto& sshd = serve();
  for (bool handshake : {true, false}) {
    SCOPED_TRACE(handshake ? "close handshake" : "connection broken off");
    auto c = live();
    ASSERT_EQ(run(*c, "echo up"), "up");
    if (handshake) {
      c->Close();
      EXPECT_EQ(c->CloseCode(), 1000);
    } else {
      c->Abort();
    }
    EXPECT_EQ(sessionsOnce("closed")[0]["status"], "closed");
    EXPECT_TRUE(sshd.WaitNoConnections());
  }
}

// A server that grants no PTY: "ready", then the grey notice; bytes still
// flow both ways.
TEST_F(SshTerm, PtyRefused) {
  serve({.permitTty = false});
  auto c = live();
  auto notice = c->Next();
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->binary);
  EXPECT_EQ(notice->data, noTerminal);
  c->SendText(R"({"rows":40,"cols":120})");  // nothing to resize: ignored
  c->Send("echo flows-$((40+2))\n");
  EXPECT_NE(c->Until("flows-42").find("flows-42"), std::string::npos);
}

// A host ID that names no host: a lone "error" without "step", the red
// notice, the drop; the session log stays empty.
TEST_F(SshTerm, UnknownHost) {
  start({});
  auto c = open("nope");
  json err = c->Event();
  EXPECT_EQ(err["event"], "error");
  EXPECT_FALSE(err.contains("step"));
  EXPECT_EQ(err["steps"], 5);
  EXPECT_TRUE(err["ms"].is_number_integer());
  EXPECT_EQ(err["error"], "host \"nope\": not found");
  auto notice = c->Next();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->data, redNotice("host \"nope\": not found"));
  EXPECT_EQ(c->CloseCode(), ts::closeDropped);
  EXPECT_EQ(sessions(), json::array());
}

// The shell cannot be opened after the dial: "error" with its failure, the
// red notice, and an "open" and a "close" record.
TEST_F(SshTerm, ShellRefused) {
  serve({.extra = {"Match all", "MaxSessions 0"}});
  auto c = open("box");
  auto events = untilReady(*c);
  ASSERT_EQ(events.back()["event"], "error");
  EXPECT_EQ(events[events.size() - 2]["stage"], "session");
  EXPECT_EQ(events.back()["step"], 5);
  const std::string text = events.back()["error"];
  EXPECT_TRUE(text.starts_with("open session: ")) << text;
  auto notice = c->Next();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->data, redNotice(text));
  EXPECT_EQ(c->CloseCode(), ts::closeDropped);
  auto rows = sessionsOnce("closed");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "closed");
}

// A message of exactly 1 MiB is read (a resize padded to that size); one byte
// more closes the socket with 1009 and ends the session.
TEST_F(SshTerm, MessageLimit) {
  auto& sshd = serve();
  auto c = live();
  auto padded = [](std::size_t size) {
    std::string head = R"({"rows":40,"cols":120,"pad":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  c->SendText(padded(1 << 20));
  EXPECT_EQ(run(*c, "stty size"), "40 120");
  c->SendText(padded((1 << 20) + 1));
  EXPECT_EQ(c->CloseCode(), 1009);
  EXPECT_EQ(sessionsOnce("closed")[0]["status"], "closed");
  EXPECT_TRUE(sshd.WaitNoConnections());
}

// How many bytes the process whose command line is `args` (joined by NUL
// bytes) has written so far; -1 when no such process runs.
long written(const std::string& args) {
  for (const auto& d : fs::directory_iterator("/proc")) {
    std::ifstream cmdline(d.path() / "cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (text != args) continue;
    std::ifstream io(d.path() / "io");
    for (std::string key; io >> key;) {
      long value = 0;
      io >> value;
      if (key == "wchar:") return value;
    }
  }
  return -1;
}

// A page that stops reading holds the shell back (the program does not take
// its output into memory meanwhile); once it reads again, every byte arrives,
// in order.
TEST_F(SshTerm, SlowPageHoldsTheShellBack) {
  serve();
  auto c = live();
  ASSERT_EQ(run(*c, "stty -echo; echo up"), "up");
  constexpr long total = (64 << 20) - 1;  // an odd size, to find the process by
  c->Pause();
  std::this_thread::sleep_for(200ms);
  c->Send(fmt::format("head -c {} /dev/zero | tr '\\0' x; echo @@E\"\"ND@@\n", total));
  std::this_thread::sleep_for(3s);
  // Queues and socket buffers hold a few MiB; the rest waits in the shell.
  using std::string_literals::operator""s;
  const long producer = written("head\0-c\0"s + std::to_string(total) + "\0/dev/zero\0"s);
  EXPECT_GT(producer, 0) << "the shell's output ran to its end while the page read nothing";
  EXPECT_LT(producer, 32 << 20);
  c->Resume();
  long xs = 0;
  for (std::string seen; seen.find("@@END@@") == std::string::npos;) {
    auto m = c->Next();
    ASSERT_TRUE(m) << "output stopped after " << xs << " bytes";
    if (!m->binary) continue;
    for (char ch : m->data) xs += ch == 'x';
    // The end of what came before and this message (the marker may be split).
    seen = seen.substr(seen.size() > 8 ? seen.size() - 8 : 0) + m->data;
  }
  EXPECT_EQ(xs, total);
}

// A tab closed while the dial still runs gets no shell: no startup snippet is
// typed, no session is recorded, and the connection goes.
TEST_F(SshTerm, TabClosedDuringTheDial) {
  ts::Sshd sshd({.authorized = {user.publicLine}});
  ts::Gate gate(sshd.Port());  // holds the connection until opened
  trust(sshd, fmt::format("[127.0.0.1]:{}", gate.Port()));
  const fs::path marker = dir.Path() / "startup-ran";
  start({{.id = "box", .port = gate.Port(), .startup = "hello"}}, {{"hello", "touch " + marker.string()}});
  auto c = open("box");
  EXPECT_EQ(c->Event()["event"], "begin");
  EXPECT_EQ(c->Event()["stage"], "connect");
  c->Close();
  ASSERT_TRUE(c->WaitEnded());
  gate.Open();  // the dial goes on, and logs in ...
  bool in = false;
  for (int i = 0; i < 200 && !in; ++i, std::this_thread::sleep_for(50ms))
    in = sshd.Log().find("Accepted publickey") != std::string::npos;
  ASSERT_TRUE(in) << sshd.Log();
  EXPECT_TRUE(sshd.WaitNoConnections());  // ... and then leaves
  EXPECT_EQ(sessions(), json::array());
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace

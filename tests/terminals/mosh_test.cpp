// mosh tabs with a stand-in `mosh` first on PATH that records how it was run
// (arguments, environment, terminal size) and then acts as a tiny session:
// the argument table, quoting and refusals, the notices, the session log and
// "GET /api/mosh" with a version command that works, fails or hangs.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "terminals/helpers.h"

namespace termtest {
namespace {

namespace fs = std::filesystem;
using testsupport::Program;


const std::string hint = "mosh is not installed on this Mac. Install it with:  brew install mosh";
const std::string exited = "\r\n\x1b[38;5;243m\u2014 mosh exited \u2014\x1b[0m\r\n";
const std::string serverHint =
    "\x1b[38;5;243mIf it could not start, the host needs mosh-server:  sudo apt install mosh\x1b[0m\r\n";

std::string red(const std::string& text) { return "\r\n\x1b[31m" + text + "\x1b[0m\r\n"; }
std::string blue(const std::string& text) { return "\x1b[38;5;75m" + text + "\x1b[0m\r\n"; }

std::vector<std::string> nulSplit(const std::string& s) {
  std::vector<std::string> out;
  std::string::size_type at = 0, nul;
  while ((nul = s.find('\0', at)) != std::string::npos) {
    out.push_back(s.substr(at, nul - at));
    at = nul + 1;
  }
  return out;
}

class MoshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    testsupport::WriteFile(bin / "mosh", moshStandIn);
    fs::permissions(bin / "mosh", fs::perms::owner_all);
  }
  // Writes the vault and starts the program with the stand-in first on PATH.
  std::unique_ptr<Program> start(const model::Vault& v, std::vector<std::string> env = {}) {
    writeVault(home.Path(), v);
    return std::make_unique<Program>(QUILLOT_APP, home.Path(),
                                     testsupport::ProgramOptions{.env = std::move(env), .pathFirst = {bin}});
  }
  std::string ran(const char* file) { return testsupport::ReadFile(bin / file); }

  testsupport::TempDir home{"mosh-fake"};
  fs::path bin = home.Path() / "fake-bin";
};

TEST_F(MoshTest, ArgumentTableNoticesAndRecords) {
  model::Vault v;
  v.Identities = {identity("alice", "alice", "~/.ssh/id_test"), identity("bob", "bob", "/keys/id"),
                  identity("carol", "carol"), identity("spaced", "alice", "/keys/my keys/id $x")};
  model::Group g;
  g.ID = "g1";
  g.Name = "g1";
  g.Identity = "bob";
  g.Jump = "jh";
  v.Groups = {g};
  auto plain = host("plain", "127.0.0.1", 22, "alice");
  plain.Label = "Plain box";
  auto grouped = host("grouped", "g.example", 2022);
  grouped.Group = "g1";
  v.Hosts = {plain,
             host("bare", "10.1.2.3"),
             host("p2222", "h2.example", 2222, "bob"),
             host("jh", "jh.example", 2200, "carol"),
             host("jumped", "t.example", 0, "", "jh"),
             host("lostjump", "t.example", 0, "", "missing"),
             host("brokenjh", "bjh.example", 2201, "nope"),
             host("viabroken", "v.example", 0, "", "brokenjh"),
             host("spaced", "s.example", 0, "spaced"),
             grouped};
  auto p = start(v, {"TERM=dumb", "LANG=C", "LC_ALL=POSIX"});

  struct Case {
    std::string id, title, address;
    std::vector<std::string> args;
  } cases[] = {
      {"plain", "Plain box", "127.0.0.1", {"--ssh=ssh -i " + (home.Path() / ".ssh/id_test").string(), "alice@127.0.0.1"}},
      {"bare", "10.1.2.3", "10.1.2.3", {"--ssh=ssh", "10.1.2.3"}},
      {"p2222", "h2.example", "h2.example", {"--ssh=ssh -p 2222 -i /keys/id", "bob@h2.example"}},
      {"jumped", "t.example", "t.example",
       {"--ssh=ssh -J carol@jh.example:2200", "--experimental-remote-ip=remote", "t.example"}},
      // A jump host that is not in the vault: no "-J", no notice.
      {"lostjump", "t.example", "t.example", {"--ssh=ssh", "t.example"}},
      // A jump host that does not resolve: its address alone.
      {"viabroken", "v.example", "v.example",
       {"--ssh=ssh -J bjh.example", "--experimental-remote-ip=remote", "v.example"}},
      {"spaced", "s.example", "s.example", {"--ssh=ssh -i \"/keys/my keys/id $x\"", "alice@s.example"}},
      {"grouped", "g.example", "g.example",
       {"--ssh=ssh -p 2022 -i /keys/id -J carol@jh.example:2200", "--experimental-remote-ip=remote",
        "bob@g.example"}},
  };
  std::size_t opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fs::remove(bin / "args");
    TermClient t(*p, "/api/mosh/" + c.id + "?rows=30&cols=90&tab=tab-" + c.id);
    t.WaitFor("fake-mosh-up");
    EXPECT_EQ(nulSplit(ran("args")), c.args);
    auto env = "\n" + ran("env");
    for (const char* want : {"\nTERM=xterm-256color\n", "\nLANG=en_US.UTF-8\n", "\nLC_ALL=en_US.UTF-8\n",
                             "\nHOME="})
      EXPECT_NE(env.find(want), std::string::npos) << want << env;
    for (const char* gone : {"\nTERM=dumb\n", "\nLANG=C\n", "\nLC_ALL=POSIX\n"})
      EXPECT_EQ(env.find(gone), std::string::npos) << gone;
    EXPECT_EQ(ran("size"), "30 90\n");

    // The page's keystrokes reach mosh; its end is announced in two messages.
    t.Send("bye\r");
    t.WaitFor(serverHint);
    auto msgs = t.Binaries();
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(msgs.front(), blue("mosh " + c.args.back()));
    EXPECT_EQ(msgs[msgs.size() - 2], exited);
    EXPECT_EQ(msgs.back(), serverHint);
    EXPECT_NE(t.Output().find("fake-mosh-got:bye"), std::string::npos);

    auto rows = sessions(*p);
    ASSERT_EQ(rows.size(), ++opened);
    EXPECT_EQ(rows[0]["host"], c.title);
    EXPECT_EQ(rows[0]["address"], c.address);
    EXPECT_EQ(rows[0]["kind"], "mosh");
    EXPECT_EQ(rows[0]["host_id"], c.id);
    EXPECT_EQ(rows[0]["tab"], "tab-" + c.id);
    EXPECT_EQ(rows[0]["status"], "connected");
    t.Close();
    EXPECT_EQ(waitStatus(*p, "closed")[0]["status"], "closed");
  }
}

// Nothing that mosh or ssh would read as an option, and no control
// character, reaches their command line; failures before the start are red
// notices, and nothing is logged.
TEST_F(MoshTest, RefusalsAndFailuresBeforeTheStart) {
  auto marker = home.Path() / "pwned";
  model::Vault v;
  v.Identities = {identity("evil", "-oProxyCommand=touch " + marker.string()), identity("ctl", "bob\x1b]0;x\x07")};
  v.Hosts = {host("evil", "e.example", 0, "evil"),
             host("dash", "-oProxyCommand=touch " + marker.string()),
             host("ctl", "c.example", 0, "ctl"),
             host("badjh", "-J"),
             host("evjump", "e.example", 0, "", "badjh"),
             host("noident", "n.example", 0, "nope")};
  auto p = start(v);
  struct Case {
    std::string id, notice;
  } cases[] = {
      {"evil", red("Refusing to start mosh: the user name \"-oProxyCommand=touch " + marker.string() +
                   "\" starts with \"-\".")},
      {"dash", red("Refusing to start mosh: the address \"-oProxyCommand=touch " + marker.string() +
                   "\" starts with \"-\".")},
      {"ctl", red(R"(Refusing to start mosh: the user name "bob\x1b]0;x\a" contains a control character.)")},
      {"evjump", red(R"(Refusing to start mosh: the jump host's address "-J" starts with "-".)")},
      {"ghost", red(R"(host "ghost": not found)")},
      {"noident", red(R"(identity "nope": not found)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    TermClient t(*p, "/api/mosh/" + c.id);
    EXPECT_TRUE(t.WaitEnded());
    EXPECT_EQ(t.Binaries(), std::vector<std::string>{c.notice});
  }
  EXPECT_FALSE(fs::exists(bin / "args"));  // mosh never ran
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(sessions(*p), json::array());
}

// A mosh that cannot be started is the red start failure, not a session
// that opened and ended.
TEST_F(MoshTest, StartFailureIsARedNoticeAndNoRecord) {
  testsupport::WriteFile(bin / "mosh", "#!/nonexistent/interpreter\n");
  fs::permissions(bin / "mosh", fs::perms::owner_all);
  model::Vault v;
  v.Hosts = {host("h", "h.example")};
  auto p = start(v);
  TermClient t(*p, "/api/mosh/h");
  EXPECT_TRUE(t.WaitEnded());
  EXPECT_EQ(t.Binaries(),
            std::vector<std::string>{red("fork/exec " + (bin / "mosh").string() + ": no such file or directory")});
  EXPECT_EQ(sessions(*p), json::array());
  auto status = p->Call("GET", "/api/mosh");
  EXPECT_EQ(status.body, R"({"available":true,"path":")" + (bin / "mosh").string() + "\"}\n");
}

TEST_F(MoshTest, StatusWithAWorkingFailingOrHangingVersion) {
  auto p = start({});
  auto path = (bin / "mosh").string();
  auto ok = p->Call("GET", "/api/mosh");
  EXPECT_EQ(ok.code, 200);
  EXPECT_EQ(ok.contentType, "application/json");
  EXPECT_EQ(ok.body, R"({"available":true,"path":")" + path + R"(","version":"mosh 9.9.9 [fake]"})" + "\n");

  testsupport::WriteFile(bin / "version-mode", "fail");
  EXPECT_EQ(p->Call("GET", "/api/mosh").body, R"({"available":true,"path":")" + path + "\"}\n");

  // A version command that never ends is killed (with what it started) once
  // its time is up, and no version is reported.
  testsupport::WriteFile(bin / "version-mode", "hang");
  auto started = std::chrono::steady_clock::now();
  auto hung = p->Call("GET", "/api/mosh");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_EQ(hung.code, 200);
  EXPECT_EQ(hung.body, R"({"available":true,"path":")" + path + "\"}\n");
  EXPECT_TRUE(testsupport::WaitEnded(std::stoi(ran("version-sleep"))));
}

TEST_F(MoshTest, NotInstalled) {
  model::Vault v;
  v.Hosts = {host("h", "h.example")};
  auto p = start(v, {"PATH=" + (home.Path() / "empty").string()});
  auto r = p->Call("GET", "/api/mosh");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, R"({"available":false,"hint":")" + hint + "\"}\n");
  TermClient t(*p, "/api/mosh/h");
  EXPECT_TRUE(t.WaitEnded());
  EXPECT_EQ(t.Binaries(), std::vector<std::string>{red(hint)});
  EXPECT_EQ(sessions(*p), json::array());
}

}  // namespace
}  // namespace termtest

// Local shell tabs of the running program: the login shell on a PTY of the
// requested size, resizes, the end of the shell, start failures, and what a
// closed tab leaves behind (nothing of its process group).
#include <signal.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "terminals/helpers.h"

namespace termtest {
namespace {

using testsupport::Program;

const std::string shellExited = "\r\n\x1b[38;5;243m\u2014 shell exited \u2014\x1b[0m\r\n";

std::string red(const std::string& text) { return "\r\n\x1b[31m" + text + "\x1b[0m\r\n"; }

// The program with bash as the user's shell.
class BashTab : public ::testing::Test {
 protected:
  testsupport::TempDir home{"local-shell"};
  Program p{QUILLOT_APP, home.Path(), {.env = {"SHELL=/bin/bash"}}};
};

TEST_F(BashTab, LoginShellOnATerminalOfTheRequestedSize) {
  TermClient c(p, "/api/local-terminal?rows=33&cols=101&tab=tab-1");
  c.Send("echo T=$TERM; stty size; shopt -q login_shell && echo LOG''IN; echo \"D=$PWD\"\r");
  // The last line printed, whole: the output may arrive in pieces.
  auto out = c.WaitFor("D=" + home.Path().string() + "\r\n");
  EXPECT_NE(out.find("T=xterm-256color\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("33 101\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nLOGIN\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("D=" + home.Path().string() + "\r\n"), std::string::npos) << out;

  auto rows = sessions(p);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["host"], "Local Terminal");
  EXPECT_EQ(rows[0]["address"], "/bin/bash");
  EXPECT_EQ(rows[0]["kind"], "local");
  EXPECT_EQ(rows[0]["tab"], "tab-1");
  EXPECT_EQ(rows[0]["status"], "connected");
  EXPECT_FALSE(rows[0].contains("host_id"));

  // A valid resize reaches the shell; a zero size, a size too large for the
  // terminal and text that is no JSON change nothing.
  c.SendText(R"({"rows": 40, "cols": 120})");
  c.SendText(R"({"rows": 0, "cols": 50})");
  c.SendText(R"({"rows": 70000, "cols": 50})");
  c.SendText("not json");
  c.SendText(R"({"trust": true})");
  c.Send("stty size; echo SI''ZED\r");
  out = c.WaitFor("SIZED");
  EXPECT_NE(out.find("40 120\r\nSIZED"), std::string::npos) << out;

  // The shell's end is shown at once; the session stays open until the tab
  // closes.
  c.Send("exit\r");
  c.WaitFor(shellExited);
  auto messages = c.Binaries();
  EXPECT_EQ(messages.back(), shellExited);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sessions(p)[0]["status"], "connected");
  EXPECT_FALSE(c.WaitEnded(10ms));
  c.Close();
  EXPECT_TRUE(c.WaitEnded());
  rows = waitStatus(p, "closed");
  EXPECT_EQ(rows[0]["status"], "closed");
}

TEST_F(BashTab, DefaultSizeUnlessBothSizesFit) {
  for (std::string query : {"", "?rows=30", "?rows=30&cols=0", "?rows=-5&cols=100", "?rows=abc&cols=100",
                            "?rows=30&cols=70000", "?rows=%2B30&cols=1x"}) {
    TermClient c(p, "/api/local-terminal" + query);
    c.Send("stty size; echo SI''ZE\r");
    auto out = c.WaitFor("SIZE\r\n");
    EXPECT_NE(out.find("24 80\r\nSIZE"), std::string::npos) << query << ": " << out;
  }
}

// A shell that cannot be started is the red start failure: no "open" record,
// and nothing that looks like a shell that ran and exited.
TEST(LocalShell, StartFailureIsARedNoticeAndNoRecord) {
  testsupport::TempDir home("local-fail");
  auto plain = home.Path() / "not-a-program";
  testsupport::WriteFile(plain, "#!/bin/sh\n");
  struct Case {
    std::string env;
    std::string notice;
  } cases[] = {
      {"SHELL=/nonexistent", red("fork/exec /nonexistent: no such file or directory")},
      {"SHELL=" + plain.string(), red("fork/exec " + plain.string() + ": permission denied")},
      {"SHELL=no-such-shell-anywhere",
       red(R"(exec: "no-such-shell-anywhere": executable file not found in $PATH)")},
  };
  for (const auto& c : cases) {
    Program p(QUILLOT_APP, home.Path(), {.env = {c.env}});
    TermClient t(p, "/api/local-terminal?rows=30&cols=100");
    EXPECT_TRUE(t.WaitEnded()) << c.env;
    EXPECT_EQ(t.Binaries(), std::vector<std::string>{c.notice}) << c.env;
    EXPECT_EQ(sessions(p), json::array()) << c.env;
  }
}

// No SHELL at all: zsh, as the login shell of a Mac.
TEST(LocalShell, WithoutShellRunsZsh) {
  testsupport::TempDir home("local-zsh");
  for (const char* env : {"SHELL", "SHELL="}) {
    Program p(QUILLOT_APP, home.Path(), {.env = {env}});
    TermClient t(p, "/api/local-terminal");
    if (std::filesystem::exists("/bin/zsh")) {
      t.Send("exit\r");
      t.WaitFor(shellExited);
      EXPECT_EQ(sessions(p)[0]["address"], "/bin/zsh");
    } else {
      EXPECT_TRUE(t.WaitEnded());
      EXPECT_EQ(t.Binaries(), std::vector<std::string>{red("fork/exec /bin/zsh: no such file or directory")});
      EXPECT_EQ(sessions(p), json::array());
    }
  }
}

// A tab closed while jobs still hold the terminal: the session ends, the
// shell's process group is gone, and a job that took the hang-up ends too.
// One that ignores hang-ups in a group of its own lives on, as under nohup.
TEST_F(BashTab, ClosedTabEndsTheShellsProcessGroup) {
  TermClient c(p, "/api/local-terminal");
  c.Send("sleep 300 & echo job:$!; (trap '' HUP; exec sleep 301) & echo nohup:$!; echo shell:$$; echo RE''ADY\r");
  auto out = c.WaitFor("READY");
  pid_t job = numberAfter(out, "job:"), nohup = numberAfter(out, "nohup:"), shell = numberAfter(out, "shell:");
  ASSERT_GT(job, 0) << out;
  ASSERT_GT(nohup, 0) << out;
  ASSERT_GT(shell, 0) << out;
  ASSERT_TRUE(testsupport::Running(shell));
  ASSERT_TRUE(testsupport::Running(job));

  c.Close();
  EXPECT_TRUE(c.WaitEnded());
  EXPECT_EQ(waitStatus(p, "closed")[0]["status"], "closed");
  // The group is gone once the shell has been reaped, right after the
  // "close" record.
  bool groupGone = false;
  for (int i = 0; i < 500 && !groupGone; ++i) {
    groupGone = ::kill(-shell, 0) == -1 && errno == ESRCH;
    if (!groupGone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(groupGone);
  EXPECT_FALSE(testsupport::Running(shell));
  EXPECT_TRUE(testsupport::WaitEnded(job));
  if (testsupport::Running(nohup)) ::kill(nohup, SIGKILL);
}

// A paste still being written when the shell exits (the shell reads "exit"
// and goes, the script behind it is left): the session ends with its "close"
// record, the shell is reaped, the PTY is closed, and nothing goes on
// polling the hang-up.
TEST_F(BashTab, ShellExitingUnderAPasteEndsTheSession) {
  const std::size_t fds = openFds(p.Pid()).size();
  {
    TermClient c(p, "/api/local-terminal");
    c.Send("echo shell:$$; echo RE''ADY\r");
    auto out = c.WaitFor("READY");
    pid_t shell = numberAfter(out, "shell:");
    ASSERT_GT(shell, 0) << out;
    c.Send("exit\n" + std::string(20000, 'x'));
    c.WaitFor(shellExited);
    c.Close();
    EXPECT_TRUE(c.WaitEnded());
    EXPECT_EQ(waitStatus(p, "closed")[0]["status"], "closed");
    EXPECT_TRUE(testsupport::WaitEnded(shell));
  }
  std::vector<pid_t> kids;
  for (int i = 0; i < 300; ++i, std::this_thread::sleep_for(10ms))
    if ((kids = childrenOf(p.Pid())).empty()) break;
  EXPECT_TRUE(kids.empty()) << "children left: " << ::testing::PrintToString(kids);
  auto now = fdsBackTo(p.Pid(), fds);
  EXPECT_LE(now.size(), fds) << ::testing::PrintToString(now);
  EXPECT_LT(cpuShare(p.Pid()), 0.1);
}

// The program going away (it is killed: there is nothing to answer a
// signal) hangs its terminals up, which ends their shells.
TEST_F(BashTab, ProgramGoneEndsItsShells) {
  TermClient c(p, "/api/local-terminal");
  c.Send("echo shell:$$; echo RE''ADY\r");
  auto out = c.WaitFor("READY");
  pid_t shell = numberAfter(out, "shell:");
  ASSERT_GT(shell, 0) << out;
  p.Stop();
  EXPECT_TRUE(c.WaitEnded());
  EXPECT_TRUE(testsupport::WaitEnded(shell));
}

}  // namespace
}  // namespace termtest

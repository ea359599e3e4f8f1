// Programs on PTYs and with captured output, against real programs (sh,
// stty, sleep): start failures, sizes, descriptors the child must not get,
// waking a blocked reader, and ending the whole process group.
#include "sysx/proc.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/sshd.h"

namespace sysx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Command sh(std::string script, std::vector<std::string> extraEnv = {}) {
  return Command{"/bin/sh", {"-c", std::move(script)}, EnvironWith(extraEnv), ""};
}

// Everything the program writes until its output ends (or `until` shows up).
std::string readAll(Pty& pty, std::string_view until = {}) {
  std::string out;
  char buf[4096];
  while (until.empty() || out.find(until) == std::string::npos) {
    auto n = pty.Read(buf);
    if (!n) break;
    out.append(buf, *n);
  }
  return out;
}

using testsupport::Running;
using testsupport::WaitEnded;

TEST(Pty, RunsOnATerminalOfTheGivenSizeWithTheGivenEnvironment) {
  testsupport::TempDir dir("pty-env");
  auto cmd = sh("stty size; tty; echo \"T=$TERM\"; pwd; echo \"$0 $1\"", {"TERM=xterm-256color"});
  cmd.args.insert(cmd.args.end(), {"name0", "arg1"});
  cmd.dir = dir.Path().string();
  auto pty = Pty::Start(cmd, {30, 100});
  ASSERT_TRUE(pty) << pty.error().Text();
  EXPECT_EQ((*pty)->Program(), "/bin/sh");
  auto out = readAll(**pty);
  EXPECT_NE(out.find("30 100\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
  EXPECT_NE(out.find("T=xterm-256color\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(dir.Path().string() + "\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("name0 arg1\r\n"), std::string::npos) << out;
  // The end of output is reported as such, and again on the next read.
  char buf[16];
  auto after = (*pty)->Read(buf);
  ASSERT_FALSE(after);
  EXPECT_TRUE(errs::Is(after.error(), errEndOfInput));
}

TEST(Pty, ResizeReachesTheProgram) {
  auto pty = Pty::Start(sh("echo ready; read line; stty size"), {24, 80});
  ASSERT_TRUE(pty) << pty.error().Text();
  readAll(**pty, "ready\r\n");
  ASSERT_TRUE((*pty)->Resize({40, 132}));
  ASSERT_TRUE((*pty)->Write("\n"));
  EXPECT_NE(readAll(**pty).find("40 132\r\n"), std::string::npos);
}

TEST(Pty, StartFailuresAreReportedByTheStart) {
  testsupport::TempDir dir("pty-fail");
  auto plain = dir.Path() / "not-executable";
  testsupport::WriteFile(plain, "#!/bin/sh\necho hi\n");
  struct Case {
    Command cmd;
    std::string text;
  } cases[] = {
      {{"/nonexistent/shell", {"-l"}, {}, ""}, "fork/exec /nonexistent/shell: no such file or directory"},
      {{plain.string(), {}, {}, ""}, "fork/exec " + plain.string() + ": permission denied"},
      {{dir.Path().string(), {}, {}, ""}, "fork/exec " + dir.Path().string() + ": permission denied"},
      {{"no-such-program-here", {}, {}, ""}, R"(exec: "no-such-program-here": executable file not found in $PATH)"},
      {{"/bin/sh", {}, {}, (dir.Path() / "gone").string()},
       "chdir " + (dir.Path() / "gone").string() + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto pty = Pty::Start(c.cmd, {});
    ASSERT_FALSE(pty) << c.text;
    EXPECT_EQ(pty.error().Text(), c.text);
    auto ran = RunForOutput(c.cmd, 5s);
    ASSERT_FALSE(ran) << c.text;
    EXPECT_EQ(ran.error().Text(), c.text);
  }
}

// A descriptor of this process without close-on-exec (a listening socket,
// another tab's socket) never reaches a child.
TEST(Children, InheritNoDescriptors) {
  // Deliberately without close-on-exec.
  int file = ::open("/dev/null", O_RDONLY);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 3);
  ASSERT_GE(sock, 3);
  auto script = fmt::format(
      "for n in {} {}; do [ -e /proc/$$/fd/$n ] && echo \"inherited:$n\"; done; "
      "[ -e /proc/$$/fd/2 ] && echo done",
      file, sock);
  auto pty = Pty::Start(sh(script), {});
  ASSERT_TRUE(pty) << pty.error().Text();
  auto out = readAll(**pty);
  auto ran = RunForOutput(sh(script), 5s);
  ::close(file);
  ::close(sock);
  EXPECT_EQ(out, "done\r\n");
  ASSERT_TRUE(ran) << ran.error().Text();
  EXPECT_EQ(ran->output, "done\n");
}

TEST(Pty, InterruptWakesABlockedReaderAndEndStopsTheProgram) {
  auto pty = Pty::Start(sh("exec sleep 300"), {});
  ASSERT_TRUE(pty) << pty.error().Text();
  pid_t pid = (*pty)->Pid();
  auto reader = std::async(std::launch::async, [&] {
    char buf[64];
    return (*pty)->Read(buf);
  });
  EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);  // blocked: no output
  (*pty)->Interrupt();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto got = reader.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errs::Is(got.error(), errInterrupted));
  ASSERT_FALSE((*pty)->Write("x"));
  (*pty)->End();
  EXPECT_FALSE(Running(pid));
  (*pty)->End();  // again: nothing left to do
}

// Input that does not fit waits for room; the program exiting meanwhile ends
// the wait at once as the end of input, rather than leaving it polling a
// hang-up for ever. A write that does not wait takes only what fits, and
// returns.
TEST(Pty, PendingWriteEndsWhenTheProgramExits) {
  auto pty = Pty::Start(sh("stty raw -echo; echo up; exec sleep 1"), {});
  ASSERT_TRUE(pty) << pty.error().Text();
  readAll(**pty, "up");
  const std::string big(1 << 20, 'x');
  auto took = (*pty)->TryWrite(big);
  ASSERT_TRUE(took) << took.error().Text();
  EXPECT_GT(*took, 0u);
  EXPECT_LT(*took, big.size());

  auto writer = std::async(std::launch::async, [&] { return (*pty)->Write(big); });
  auto state = writer.wait_for(20s);
  if (state != std::future_status::ready) (*pty)->Interrupt();  // lets the test end
  ASSERT_EQ(state, std::future_status::ready) << "the write still waits after the program exited";
  auto got = writer.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errs::Is(got.error(), errEndOfInput)) << got.error().Text();
}

// A program and a job it left in its process group, both ignoring SIGHUP,
// holding the terminal: end() still ends them both.
TEST(Pty, EndKillsTheProcessGroupEvenWhenItIgnoresHangups) {
  auto pty = Pty::Start(sh("trap '' HUP; sleep 300 & echo \"job:$!\"; wait"), {});
  ASSERT_TRUE(pty) << pty.error().Text();
  pid_t leader = (*pty)->Pid();
  auto out = readAll(**pty, "\r\n");
  auto at = out.find("job:");
  ASSERT_NE(at, std::string::npos) << out;
  pid_t job = std::stoi(out.substr(at + 4));
  ASSERT_TRUE(Running(job));
  auto started = std::chrono::steady_clock::now();
  (*pty)->End();
  EXPECT_LT(std::chrono::steady_clock::now() - started, Pty::hangupGrace + 2s);
  EXPECT_FALSE(Running(leader));
  EXPECT_TRUE(WaitEnded(job));
}

TEST(RunOutput, CollectsBothStreamsAndTheExitStatus) {
  auto ran = RunForOutput(sh("echo out; echo err >&2; read x || echo no-input; exit 3"), 5s);
  ASSERT_TRUE(ran) << ran.error().Text();
  EXPECT_EQ(ran->exitStatus, 3);
  EXPECT_EQ(ran->output, "out\nerr\nno-input\n");
}

// A program that outlives the limit is killed with whatever it started, and
// the run fails without waiting for it.
TEST(RunOutput, TimeLimitKillsTheProcessGroup) {
  testsupport::TempDir dir("run-limit");
  auto pidFile = dir.Path() / "job";
  auto started = std::chrono::steady_clock::now();
  auto ran = RunForOutput(sh("sleep 300 & echo $! > " + pidFile.string() + "; echo partial; wait"), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Text(), "/bin/sh: timed out after 300 ms");
  pid_t job = std::stoi(testsupport::ReadFile(pidFile));
  EXPECT_TRUE(WaitEnded(job));
}

// Output closed early while the program keeps running still meets the limit.
TEST(RunOutput, TimeLimitCoversAProgramThatClosedItsOutput) {
  auto ran = RunForOutput(sh("exec >&- 2>&-; sleep 300"), 300ms);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Text(), "/bin/sh: timed out after 300 ms");
}

TEST(Environ, ExtraEntriesReplaceInheritedOnes) {
  testsupport::ScopedEnv old("QX_PROC_TEST", "old");
  auto env = EnvironWith({"QX_PROC_TEST=new", "QX_PROC_OTHER=1"});
  EXPECT_EQ(std::count(env.begin(), env.end(), "QX_PROC_TEST=new"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "QX_PROC_TEST=old"), 0);
  EXPECT_EQ(env.back(), "QX_PROC_OTHER=1");
}

TEST(LookPath, SkipsRelativeEntriesAndNonExecutables) {
  testsupport::TempDir dir("lookpath");
  testsupport::WriteFile(dir.Path() / "prog", "#!/bin/sh\n");  // mode 0600
  fs::create_directories(dir.Path() / "bin");
  testsupport::WriteFile(dir.Path() / "bin" / "prog", "#!/bin/sh\n");
  fs::permissions(dir.Path() / "bin" / "prog", fs::perms::owner_all);
  testsupport::ScopedEnv path("PATH", (dir.Path().string() + ":relative::" + (dir.Path() / "bin").string()).c_str());
  EXPECT_EQ(LookPath("prog"), (dir.Path() / "bin" / "prog").string());
  EXPECT_EQ(LookPath("absent"), std::nullopt);
}

}  // namespace
}  // namespace sysx

// Shells on a PTY and one-off commands against a real sshd.
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "helpers.h"
#include "sshx/shell.h"

namespace {

using namespace sshxtest;

class ShellSession : public Connected {};
class Run : public Connected {};
namespace fs = std::filesystem;

// Collects shell output from the connection thread.
struct Output {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  sshx::OutputFunc fn() {
    return [this](std::string_view d, const sshx::ResumeFunc&) {
      std::lock_guard lock(mu);
      text.append(d);
      cv.notify_all();
      return d.size();
    };
  }
  // Waits until `what` has appeared (up to 20 s); returns whether it did.
  bool WaitFor(const std::string& what) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return text.find(what) != std::string::npos; });
  }
};

bool waitUntil(const std::function<bool()>& ok) {
  for (int i = 0; i < 2000; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ShellSession, PtyEnvStartupResizeAndExit) {
  Output out;
  auto s = sshx::OpenShell(*client, out.fn(), 0, 120, "echo start-$((40+2))", {{"QUILLOT_GREETING", "hello there"}});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE((*s)->HasPTY());
  EXPECT_TRUE(out.WaitFor("start-42"));
  ASSERT_TRUE((*s)->Write("echo \"size=$(stty size) term=$TERM env=$QUILLOT_GREETING\"\n"));
  EXPECT_TRUE(out.WaitFor("size=24 80 term=xterm-256color env=hello there")) << out.text;
  ASSERT_TRUE((*s)->Resize(30, 100));
  EXPECT_TRUE((*s)->Resize(0, 100));  // ignored
  ASSERT_TRUE((*s)->Write("echo \"now=$(stty size)\"\n"));
  EXPECT_TRUE(out.WaitFor("now=30 100")) << out.text;
  ASSERT_TRUE((*s)->Write("exit 3\n"));
  EXPECT_TRUE((*s)->Wait());
  EXPECT_TRUE((*s)->Close());
  EXPECT_TRUE((*s)->Close());
  auto after = (*s)->Write("x");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "io: read/write on closed pipe");
  EXPECT_TRUE(client->Alive());  // the client stays open
}

TEST(Shell, HostRefusingPtyStillRunsShell) {
  ts::TempHome home;
  auto key = ts::KeyPair::Make(home.SshDir() / "id");
  ts::Sshd sshd({.authorized = {key.publicLine}, .permitTty = false});
  home.TrustHost(sshd);
  auto c = sshx::Dial(targetFor(sshd, &key));
  ASSERT_TRUE(c) << c.error().Text();
  Output out;
  auto s = sshx::OpenShell(**c, out.fn(), 40, 120, "", {});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE((*s)->HasPTY());
  EXPECT_TRUE((*s)->Resize(50, 50));
  ASSERT_TRUE((*s)->Write("echo no-$((1+1))-pty; exit 0\n"));
  EXPECT_TRUE((*s)->Wait());
  EXPECT_NE(out.text.find("no-2-pty"), std::string::npos) << out.text;
}

TEST_F(ShellSession, CloseAbortsWriteWaitingForWindow) {
  Output out;
  // The shell becomes a process that never reads its input.
  auto s = sshx::OpenShell(*client, out.fn(), 24, 80, "stty -echo; echo ready; exec sleep 600", {});
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(out.WaitFor("ready"));
  errs::Result<size_t> wrote = size_t{0};
  std::thread writer([&] { wrote = (*s)->Write(std::string(32 * 1024 * 1024, 'x')); });
  // Close must not wait for the stuck write.
  EXPECT_TRUE((*s)->Close());
  writer.join();
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(errs::Is(wrote.error(), sshx::ErrClosedPipe)) << wrote.error().Text();
  EXPECT_TRUE((*s)->Wait());
}

// Input queues without waiting, in order; once inputLimit bytes wait for a
// shell that reads nothing the caller is told to hold back, and its room
// call comes when the stream ends. The end is told once, without a failure.
TEST_F(ShellSession, InputQueuesAndHoldsBackAtItsLimit) {
  Output out;
  // A raw terminal: with echo off on a canonical one, sshd answers input with
  // SSH_MSG_IGNORE messages as long as what it wrote at once, which libssh
  // refuses beyond 256 KiB.
  auto s = sshx::OpenShell(*client, out.fn(), 24, 80, "stty raw -echo; echo ready", {});
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(out.WaitFor("ready"));
  std::promise<std::optional<errs::Error>> ended;
  std::atomic<int> ends{0};
  (*s)->OnEnd([&](const std::optional<errs::Error>& err) {
    if (ends++ == 0) ended.set_value(err);
  });

  EXPECT_TRUE((*s)->Input("echo in-", nullptr));
  EXPECT_TRUE((*s)->Input("order-$((6*7))\r", nullptr));
  EXPECT_TRUE(out.WaitFor("in-order-42")) << out.text;

  EXPECT_TRUE((*s)->Input("exec sleep 600\r", nullptr));
  // Fill the server's window, then the queue: the caller is held back, and
  // no room comes while nothing is read.
  std::atomic<int> rooms{0};
  auto roomWithin = [&](int before, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (rooms.load() == before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return rooms.load() != before;
  };
  bool held = false;
  for (size_t queued = 0; !held && queued < (256u << 20); queued += 256 << 10) {
    const int before = rooms.load();
    if (!(*s)->Input(std::string(256 << 10, 'x'), [&] { ++rooms; })) held = !roomWithin(before, std::chrono::seconds(1));
  }
  auto f = ended.get_future().share();
  ASSERT_TRUE(held) << "the input was never held back; "
                    << (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready ? std::string("the shell runs")
                        : f.get() ? "the shell ended: " + f.get()->Text() : std::string("the shell ended"));
  const int before = rooms.load();

  EXPECT_TRUE((*s)->Close());
  EXPECT_TRUE(waitUntil([&] { return rooms.load() == before + 1; }));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_EQ(ends.load(), 1);
  EXPECT_TRUE((*s)->Input("after", [&] { ++rooms; }));  // goes nowhere
}

// A sink that takes nothing until it is opened, then at most `limit` bytes per
// offer, and resumes the shell from a thread of its own once it is open, as a
// WebSocket session with a bounded queue does. Counts the NUL bytes it took
// and keeps the others. Before each resume it notes how far the remote
// program is ahead of it: the program writes the number of MiB it has
// produced so far to `progress`. With resumeAtOnce, a refusing offer resumes
// the shell itself before it returns (room that appeared at once).
struct SlowSink {
  std::mutex mu;
  std::condition_variable cv;
  size_t limit = 0;
  int calls = 0;
  uint64_t zeros = 0;
  std::string text;
  std::optional<uint64_t> zerosAtEnd;  // zeros when `end` first showed in text
  const std::string end;
  const fs::path progress;
  int64_t mostAhead = 0;
  bool resumeAtOnce = false;
  std::vector<sshx::ResumeFunc> owed;
  bool quit = false;
  std::thread room{[this] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return quit || (limit > 0 && !owed.empty()); });
      if (quit) return;
      auto now = std::move(owed);
      owed.clear();
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a slow page
      int64_t mib = 0;
      std::ifstream(progress) >> mib;
      lock.lock();
      mostAhead = std::max(mostAhead, (mib << 20) - static_cast<int64_t>(zeros));
      lock.unlock();
      for (auto& r : now) r();
      lock.lock();
    }
  }};
  SlowSink(std::string end, fs::path progress) : end(std::move(end)), progress(std::move(progress)) {}
  ~SlowSink() {
    {
      std::lock_guard lock(mu);
      quit = true;
    }
    cv.notify_all();
    room.join();
  }
  sshx::OutputFunc fn() {
    return [this](std::string_view d, const sshx::ResumeFunc& resume) {
      std::lock_guard lock(mu);
      ++calls;
      size_t take = std::min(limit, d.size());
      for (char ch : d.substr(0, take)) {
        if (ch == '\0')
          ++zeros;
        else
          text.push_back(ch);
      }
      if (!zerosAtEnd && text.find(end) != std::string::npos) zerosAtEnd = zeros;
      if (take < d.size() && resumeAtOnce) {
        resume();
      } else if (take < d.size()) {
        owed.push_back(resume);
        cv.notify_all();
      }
      return take;
    };
  }
  // Takes up to n bytes per offer from now on; the shell is told by the
  // thread that holds the resumes owed.
  void open(size_t n) {
    std::lock_guard lock(mu);
    limit = n;
    cv.notify_all();
  }
};

TEST_F(ShellSession, SlowSinkHoldsBackTheRemoteProgramNotTheConnection) {
  constexpr int64_t mib = 32;
  const fs::path progress = w.home.Dir() / "progress";
  const fs::path produced = w.home.Dir() / "produced";
  SlowSink sink("end-42", progress);
  auto s = sshx::OpenShell(*client, sink.fn(), 24, 80,
                           fmt::format("for i in $(seq {}); do head -c 1048576 /dev/zero; echo $i > {}; done; "
                                       "touch {}; echo end-$((6*7)); exit",
                                       mib, progress.string(), produced.string()),
                           {});
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(sink.mu);
    return sink.calls > 0;
  }));

  // The sink took nothing: the same connection still serves another channel,
  // while the remote program cannot finish (a few MiB of window and buffers
  // against 32) and the sink is not asked again.
  auto ok = sshx::Run(*client, "echo ok");
  EXPECT_FALSE(ok.error) << ok.error->Text();
  EXPECT_EQ(ok.output, "ok\n");
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(fs::exists(produced)) << "the remote program was not held back";
  }
  {
    std::lock_guard lock(sink.mu);
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.zeros, 0u);
    sink.owed.clear();  // resumed below through the stream instead
  }

  // Taking 16 KiB an offer from now on, everything arrives once, in order,
  // the remote program never gets far ahead of the sink, and Wait returns
  // only after the sink has taken the last byte.
  sink.open(16 * 1024);
  (*s)->Resume();
  EXPECT_TRUE((*s)->Wait());
  std::lock_guard lock(sink.mu);
  EXPECT_EQ(sink.zeros, uint64_t(mib << 20));
  EXPECT_EQ(sink.zerosAtEnd, std::optional<uint64_t>(mib << 20)) << sink.text;
  EXPECT_LE(sink.mostAhead, int64_t(8 << 20));
  EXPECT_TRUE(fs::exists(produced));
  (*s)->Resume();  // harmless once the shell has ended, and after Close
  EXPECT_TRUE((*s)->Close());
  (*s)->Resume();
}

TEST_F(ShellSession, ResumeBeforeTheSinkReturnsIsNotLost) {
  SlowSink sink("end-42", w.home.Dir() / "progress");
  sink.resumeAtOnce = true;
  sink.open(4096);
  auto s = sshx::OpenShell(*client, sink.fn(), 24, 80, "head -c 4194304 /dev/zero; echo end-$((6*7)); exit", {});
  ASSERT_TRUE(s) << s.error().Text();
  auto waited = std::async(std::launch::async, [&] { return (*s)->Wait(); });
  if (waited.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the output stalled: a resume was lost";
    (*s)->Close();
  }
  EXPECT_TRUE(waited.get());
  std::lock_guard lock(sink.mu);
  EXPECT_EQ(sink.zeros, 4194304u);
  EXPECT_EQ(sink.zerosAtEnd, std::optional<uint64_t>(4194304)) << sink.text;
}

TEST_F(ShellSession, WaitFailsWhenConnectionIsLost) {
  Output out;
  auto s = sshx::OpenShell(*client, out.fn(), 24, 80, "", {});
  ASSERT_TRUE(s) << s.error().Text();
  client->Close();
  EXPECT_FALSE((*s)->Wait());
  EXPECT_FALSE((*s)->Write("x"));
  EXPECT_TRUE((*s)->Close());
}

TEST_F(Run, OutputAndExitStatus) {
  auto r = sshx::Run(*client, "echo to-out; echo to-err >&2; exit 2");
  EXPECT_NE(r.output.find("to-out\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("to-err\n"), std::string::npos) << r.output;
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "process exited with status 2");
  EXPECT_EQ(r.exitStatus, 2);

  // More than the flow-control window. The server reads the two streams
  // from separate pipes, so the error line may land anywhere, even inside
  // the zeros; the standard output itself stays in order.
  auto ok = sshx::Run(*client, "head -c 5000000 /dev/zero; echo x >&2; echo y");
  EXPECT_FALSE(ok.error) << ok.error->Text();
  ASSERT_EQ(ok.output.size(), 5000004u);
  std::string out = ok.output;
  auto x = out.find("x\n");
  ASSERT_NE(x, std::string::npos);
  out.erase(x, 2);
  EXPECT_TRUE(out == std::string(5000000, '\0') + "y\n") << "standard output out of order";
  EXPECT_EQ(ok.exitStatus, 0);
  // No PTY, no environment.
  auto tty = sshx::Run(*client, "test -t 0 && echo tty || echo notty");
  EXPECT_EQ(tty.output, "notty\n");
}

TEST_F(Run, ACommandEndedByASignalNamesIt) {
  auto r = sshx::Run(*client, "echo before; kill -TERM $$");
  EXPECT_EQ(r.output, "before\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "process exited with status 143 from signal TERM");
  EXPECT_FALSE(r.exitStatus);
  auto kill = sshx::Run(*client, "kill -KILL $$");
  ASSERT_TRUE(kill.error);
  EXPECT_EQ(kill.error->Text(), "process exited with status 137 from signal KILL");
}

TEST_F(Run, CancelStopsTheCommand) {
  const fs::path pidfile = w.home.Dir() / "pid";
  std::stop_source stop;
  std::thread canceller([&] {
    waitUntil([&] { return fs::exists(pidfile) && fs::file_size(pidfile) > 0; });
    // "started" was in the command's pipe before the pid file existed, so
    // the server sends it ahead of anything about a command started after
    // that on the same connection: once such a run has come back, the
    // client has the output too.
    auto after = sshx::Run(*client, "true");
    EXPECT_FALSE(after.error) << after.error->Text();
    stop.request_stop();
  });
  // The channel is closed at once (and a TERM is asked for, which OpenSSH
  // grants for sessions of users other than root): a command that keeps
  // writing dies with its output pipe.
  auto r = sshx::Run(*client, "echo started; echo $$ > " + pidfile.string() + "; while :; do echo tick; sleep 0.05; done",
                     stop.get_token());
  canceller.join();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(errs::Is(*r.error, sshx::ErrRunCanceled)) << r.error->Text();
  EXPECT_EQ(r.output.rfind("started\n", 0), 0u) << r.output;
  int pid = 0;
  std::ifstream(pidfile) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0; })) << "remote command still running\n" << w.sshd.Log();
  // The connection serves further runs.
  auto again = sshx::Run(*client, "echo again");
  EXPECT_EQ(again.output, "again\n");

  std::stop_source early;
  early.request_stop();
  auto r2 = sshx::Run(*client, "echo never", early.get_token());
  ASSERT_TRUE(r2.error);
  EXPECT_TRUE(errs::Is(*r2.error, sshx::ErrRunCanceled));
}

}  // namespace

// How terminal sessions end, for each of the four kinds (a local shell, mosh
// through the stand-in, a serial port through a socat PTY pair, SSH through
// sshd): the page goes away while input waits for a device that reads
// nothing, the device ends, or input can no longer be written. Each way must
// leave the session's "close" record and nothing else: no child process or
// zombie, no descriptor, and no thread of the program still busy.
#include <signal.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "support/vaultfile.h"
#include "terminals/helpers.h"

namespace termtest {
namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;
using testsupport::Program;

const std::string shellExited = "\r\n\x1b[38;5;243m\u2014 shell exited \u2014\x1b[0m\r\n";
const std::string moshHint =
    "\x1b[38;5;243mIf it could not start, the host needs mosh-server:  sudo apt install mosh\x1b[0m\r\n";
const std::string portClosed = "\r\n\x1b[38;5;243m\u2014 port closed \u2014\x1b[0m\r\n";
const std::string nothingYet =
    "\x1b[38;5;243mNothing may appear until the device sends something \u2014 press enter.\x1b[0m\r\n\r\n";
const std::string sessionClosed = "\r\n\x1b[38;5;243mSession closed.\x1b[0m\r\n";

enum class Kind { local, mosh, serial, ssh };
enum class Way { pageGone, deviceEnded, writeFailed };

std::string nameOf(Kind k) {
  switch (k) {
    case Kind::local: return "local";
    case Kind::mosh: return "mosh";
    case Kind::serial: return "serial";
    case Kind::ssh: return "ssh";
  }
  return "?";
}

std::string nameOf(Way w) {
  switch (w) {
    case Way::pageGone: return "the page goes while input waits";
    case Way::deviceEnded: return "the device ends";
    case Way::writeFailed: return "input can no longer be written";
  }
  return "?";
}

// The program with bash as the user's shell, the mosh stand-in, and a host
// "box" on a trusted sshd.
class Endings : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    ts::WriteFile(bin / "mosh", moshStandIn);
    fs::permissions(bin / "mosh", fs::perms::owner_all);
    fs::create_directories(dir.Path() / "keys");
    key = std::make_unique<ts::KeyPair>(ts::KeyPair::Make(dir.Path() / "keys" / "id"));
    sshd = std::make_unique<ts::Sshd>(ts::SshdOptions{.authorized = {key->publicLine}});
    std::string known;
    for (const auto& l : sshd->KnownHostsLines()) known += l + "\n";
    fs::create_directories(home / ".ssh");
    ts::WriteFile(home / ".ssh" / "known_hosts", known);
    ts::WriteVault(home, {{.id = "box", .port = sshd->Port(), .key = key->privatePath.string()},
                          {.id = "m", .address = "m.example"}});
    program = std::make_unique<Program>(QUILLOT_APP, home,
                                        testsupport::ProgramOptions{.env = {"SHELL=/bin/bash"}, .pathFirst = {bin}});
  }

  // A tab of the kind whose device is up.
  std::unique_ptr<ts::TermClient> open(Kind k) {
    std::unique_ptr<ts::TermClient> c;
    switch (k) {
      case Kind::local:
        c = std::make_unique<ts::TermClient>(*program, "/api/local-terminal");
        c->Send("echo RE''ADY\n");
        c->WaitFor("READY\r\n");
        break;
      case Kind::mosh:
        c = std::make_unique<ts::TermClient>(*program, "/api/mosh/m");
        c->WaitFor(fs::exists(bin / "sleep-raw") ? "fake-mosh-asleep" : "fake-mosh-up");
        break;
      case Kind::serial:
        pair = std::make_unique<ts::SocatPair>();
        c = std::make_unique<ts::TermClient>(*program, "/api/serial?port=" + pair->A());
        c->WaitFor(nothingYet);
        break;
      case Kind::ssh:
        c = std::make_unique<ts::TermClient>(*program, "/api/terminal/box");
        for (auto e = c->Event(); e["event"] != "ready";) {
          if (e["event"] == "error") throw std::runtime_error(e.dump());
          e = c->Event();
        }
        c->Send("echo RE''ADY\n");
        c->WaitFor("READY\r\n");
        break;
    }
    return c;
  }

  // Makes the device stop reading, then sends three messages of 1,000,000
  // bytes: the first waits to be written, the others behind it.
  void fillInput(Kind k, ts::TermClient& c) {
    if (k == Kind::local || k == Kind::ssh) {
      c.Send("stty raw -echo; echo RA''W; sleep 25; stty sane\n");
      c.WaitFor("RAW");
    }
    // The stand-in sleeps on a raw terminal already; nobody reads the other
    // end of the serial pair.
    for (int i = 0; i < 3; ++i) c.Send(std::string(1000000, 'x'));
    std::this_thread::sleep_for(300ms);
  }

  // Ends the session the way asked; returns when the page has seen its end.
  void end(Kind k, Way w, ts::TermClient& c) {
    switch (w) {
      case Way::pageGone:
        fillInput(k, c);
        c.Abort();
        gone = std::chrono::steady_clock::now();
        break;
      case Way::deviceEnded:
        // The end of a local device is shown and the session lasts until
        // the tab closes; the end of an SSH shell ends the session.
        if (k == Kind::local) {
          c.Send("exit\n");
          c.WaitFor(shellExited);
        }
        if (k == Kind::mosh) {
          c.Send("bye\n");
          c.WaitFor(moshHint);
        }
        if (k == Kind::serial) {
          pair->Stop();
          c.WaitFor(portClosed);
        }
        if (k == Kind::ssh) {
          c.Send("exit\n");
          EXPECT_TRUE(c.WaitEnded());
          EXPECT_NE(c.Output().find(sessionClosed), std::string::npos) << c.Output();
        }
        c.Close();
        break;
      case Way::writeFailed:
        // Input that no device takes any more ends the session by itself.
        if (k == Kind::local) {
          c.Send("exit\n" + std::string(200000, 'x'));
          c.WaitFor(shellExited);
        }
        if (k == Kind::mosh) fillInput(k, c);  // and it exits a second later
        if (k == Kind::serial) {
          pair->Stop();
          c.WaitFor(portClosed);
          c.Send("x");
        }
        if (k == Kind::ssh) {
          // The connection breaks under input that waits for the shell: the
          // shell's sshd process and its monitor go.
          c.Send("stty raw -echo; echo P''ID=$PPID=$(cut -d' ' -f4 /proc/$PPID/stat)=; sleep 25\n");
          auto out = c.WaitFor("=\n");
          pid_t session = numberAfter(out, "PID=");
          pid_t monitor = numberAfter(out, std::to_string(session) + "=");
          ASSERT_GT(session, 0) << out;
          ASSERT_GT(monitor, 0) << out;
          for (int i = 0; i < 3; ++i) c.Send(std::string(1000000, 'x'));
          std::this_thread::sleep_for(300ms);
          ::kill(session, SIGKILL);
          ::kill(monitor, SIGKILL);
        }
        EXPECT_TRUE(c.WaitEnded()) << "the session did not end";
        break;
    }
  }

  ts::TempDir dir{"endings"};
  fs::path home = dir.Path() / "home";
  fs::path bin = dir.Path() / "bin";
  std::unique_ptr<ts::KeyPair> key;
  std::unique_ptr<ts::Sshd> sshd;
  std::unique_ptr<Program> program;
  std::unique_ptr<ts::SocatPair> pair;
  std::chrono::steady_clock::time_point gone;  // when the page went away
};

TEST_F(Endings, EveryKindEveryWayLeavesNothingBehind) {
  const pid_t server = program->Pid();
  std::size_t records = 0;
  for (Kind k : {Kind::local, Kind::mosh, Kind::serial, Kind::ssh}) {
    for (Way w : {Way::pageGone, Way::deviceEnded, Way::writeFailed}) {
      SCOPED_TRACE(nameOf(k) + ": " + nameOf(w));
      std::this_thread::sleep_for(200ms);  // the last look's HTTP connections close
      const std::size_t fds = openFds(server).size();
      if (k == Kind::mosh && w != Way::deviceEnded) ts::WriteFile(bin / "sleep-raw", w == Way::pageGone ? "300" : "1");
      auto c = open(k);
      fs::remove(bin / "sleep-raw");
      ASSERT_EQ(sessions(*program).size(), records + 1);
      end(k, w, *c);

      // The "close" record; a page that went away ends the session within
      // about a second, whatever waited.
      auto rows = waitStatus(*program, "closed");
      if (w == Way::pageGone) {
        EXPECT_LT(std::chrono::steady_clock::now() - gone, 2s);
      }
      ASSERT_EQ(rows.size(), ++records);
      EXPECT_EQ(rows[0]["status"], "closed");
      EXPECT_EQ(rows[0]["kind"], nameOf(k));
      c.reset();
      // Nothing left: no child (a zombie is one too), no descriptor, no
      // thread spinning.
      std::vector<pid_t> kids;
      for (int i = 0; i < 300; ++i, std::this_thread::sleep_for(10ms))
        if ((kids = childrenOf(server)).empty()) break;
      EXPECT_TRUE(kids.empty()) << "children left: " << ::testing::PrintToString(kids);
      auto now = fdsBackTo(server, fds);
      EXPECT_LE(now.size(), fds) << ::testing::PrintToString(now);
      EXPECT_LT(cpuShare(server), 0.1);
      if (k == Kind::ssh) {
        EXPECT_TRUE(sshd->WaitNoConnections());
      }
      if (pair) pair.reset();
    }
  }
}

}  // namespace
}  // namespace termtest

// The application shutting down with a terminal of every kind open (a local
// shell, mosh through the stand-in, a serial port through a socat PTY pair,
// SSH through sshd), each with input waiting for a device that reads nothing,
// in this process: every session gets its "close" record, its programs end,
// and nothing of it stays in the process: no child, no descriptor, no busy
// thread.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stop_token>

#include <gtest/gtest.h>

#include "gui/gui.h"
#include "support/vaultfile.h"
#include "terminals/helpers.h"

namespace termtest {
namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;

const std::string nothingYet =
    "\x1b[38;5;243mNothing may appear until the device sends something \u2014 press enter.\x1b[0m\r\n\r\n";

TEST(Shutdown, EndsEveryKindOfTerminal) {
  ts::TempHome home;
  ts::ScopedEnv shell("SHELL", "/bin/bash");
  const fs::path bin = home.Dir() / "bin";
  fs::create_directories(bin);
  ts::WriteFile(bin / "mosh", moshStandIn);
  fs::permissions(bin / "mosh", fs::perms::owner_all);
  ts::WriteFile(bin / "sleep-raw", "300");
  ts::ScopedEnv path("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str());
  auto key = ts::KeyPair::Make(home.Dir() / "id");
  ts::Sshd sshd({.authorized = {key.publicLine}});
  home.TrustHost(sshd);
  ts::WriteVault(home.Dir(), {{.id = "box", .port = sshd.Port(), .key = key.privatePath.string()},
                              {.id = "m", .address = "m.example"}});
  ts::SocatPair pair;
  const pid_t self = ::getpid();
  const std::size_t fds = openFds(self).size();
  auto sorted = [](std::vector<pid_t> v) {
    std::ranges::sort(v);
    return v;
  };
  const auto fixtures = sorted(childrenOf(self));  // sshd and socat

  {
    const fs::path config = home.Dir() / ".config" / "quillot";
    auto backend = gui::New((config / "vault.yaml").string(), (config / "secrets.age").string());
    ASSERT_TRUE(backend) << backend.error().Text();
    std::stop_source lifetime;
    auto url = (*backend)->Start(lifetime.get_token());
    ASSERT_TRUE(url) << url.error().Text();
    const std::string base = url->substr(0, url->find("/?t="));
    const std::string token = url->substr(url->find("?t=") + 3);

    std::vector<std::unique_ptr<ts::TermClient>> tabs;
    tabs.push_back(std::make_unique<ts::TermClient>(base, token, "/api/local-terminal"));
    tabs.back()->Send("echo RE''ADY\n");
    tabs.back()->WaitFor("READY\r\n");
    tabs.push_back(std::make_unique<ts::TermClient>(base, token, "/api/mosh/m"));
    tabs.back()->WaitFor("fake-mosh-asleep");
    tabs.push_back(std::make_unique<ts::TermClient>(base, token, "/api/serial?port=" + pair.A()));
    tabs.back()->WaitFor(nothingYet);
    tabs.push_back(std::make_unique<ts::TermClient>(base, token, "/api/terminal/box"));
    for (auto e = tabs.back()->Event(); e["event"] != "ready"; e = tabs.back()->Event())
      ASSERT_NE(e["event"], "error") << e;
    tabs.back()->Send("echo RE''ADY\n");
    tabs.back()->WaitFor("READY\r\n");

    // Input waits in every tab, for devices that read nothing.
    for (std::size_t i : {0u, 3u}) {
      tabs[i]->Send("stty raw -echo; echo RA''W; sleep 25\n");
      tabs[i]->WaitFor("RAW");
    }
    for (auto& tab : tabs)
      for (int i = 0; i < 3; ++i) tab->Send(std::string(1000000, 'x'));
    std::this_thread::sleep_for(300ms);

    auto& log = (*backend)->app().sessions();
    ASSERT_EQ(log.List().size(), 4u);
    EXPECT_EQ(childrenOf(self).size(), fixtures.size() + 2);  // and the shell and the stand-in

    lifetime.request_stop();
    for (auto& tab : tabs) EXPECT_TRUE(tab->WaitEnded());
    std::vector<journal::SessionRow> rows;
    for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(20ms)) {
      rows = log.List();
      if (std::ranges::all_of(rows, [](const auto& r) { return r.Status == "closed"; })) break;
    }
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& r : rows) EXPECT_EQ(r.Status, "closed") << r.Kind;
    tabs.clear();
  }

  std::vector<pid_t> kids;
  for (int i = 0; i < 300; ++i, std::this_thread::sleep_for(10ms))
    if ((kids = sorted(childrenOf(self))) == fixtures) break;
  EXPECT_EQ(kids, fixtures);
  auto now = fdsBackTo(self, fds);
  EXPECT_LE(now.size(), fds) << ::testing::PrintToString(now);
  EXPECT_LT(cpuShare(self), 0.1);
  EXPECT_TRUE(sshd.WaitNoConnections());
}

}  // namespace
}  // namespace termtest

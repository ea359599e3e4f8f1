// The runner with real commands: each host ID names one of two loopback sshd
// servers, and the callback dials it and runs the command the way a snippet
// run does, giving up when the host's context ends.
#include <atomic>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/runner.h"
#include "sshx/shell.h"
#include "sshx/sshx.h"
#include "support/sshd.h"

namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

struct World {
  ts::TempHome home;
  ts::KeyPair key = ts::KeyPair::Make(home.SshDir() / "id_ed25519");
  ts::Sshd one{{.authorized = {key.publicLine}}};
  ts::Sshd two{{.authorized = {key.publicLine}}};
  std::map<std::string, const ts::Sshd*> hosts{{"one", &one}, {"two", &two}};
  std::atomic<int> dials{0};

  World() {
    home.TrustHost(one);
    home.TrustHost(two);
  }

  runner::Exec exec() {
    return [this](const runner::Context& ctx, const std::string& host, const std::string& cmd) -> runner::Output {
      auto it = hosts.find(host);
      if (it == hosts.end()) return {"", errs::Errorf("unknown host {}", errs::Quote(host))};
      ++dials;
      sshx::Target t;
      t.Address = "127.0.0.1";
      t.Port = it->second->Port();
      t.Username = "root";
      t.KeyPath = key.privatePath.string();
      auto c = sshx::Dial(t);
      if (!c) return {"", c.error()};
      sshx::RunResult r = sshx::Run(**c, cmd, ctx.Token());
      (*c)->Close();
      // A run cut short by the host's context reports why the context ended.
      if (r.error && errs::Is(*r.error, sshx::ErrRunCanceled) && ctx.Err()) r.error = ctx.Err();
      return {std::move(r.output), std::move(r.error)};
    };
  }
};

std::vector<std::string> ids(const std::vector<runner::Result>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.HostID);
  return out;
}

TEST(RunnerSsh, OutputFailuresAndRepeatedHosts) {
  World w;
  const std::vector<std::string> hosts = {"one", "two", "one", "nowhere"};
  auto q = runner::Run(runner::Context::Background(), w.exec(), hosts, "echo out; echo err >&2; test $PPID -gt 0");
  auto got = runner::Collect(*q, hosts);
  ASSERT_EQ(ids(got), hosts);
  EXPECT_EQ(w.dials, 3);
  for (int i : {0, 1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(got[i].Err.has_value()) << got[i].Err->Text();
    // The account's shell start-up files on the server may print first.
    EXPECT_THAT(got[i].Output, ::testing::EndsWith("out\nerr\n"));
    EXPECT_GT(got[i].Duration, 0ns);
  }
  ASSERT_TRUE(got[3].Err.has_value());
  EXPECT_EQ(got[3].Err->Text(), "unknown host \"nowhere\"");

  // A failing command gives its output and its failure together.
  auto failed = runner::Collect(*runner::Run(runner::Context::Background(), w.exec(), {"two"}, "echo partial; exit 3"),
                                {"two"});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0].Output, ::testing::EndsWith("partial\n"));
  ASSERT_TRUE(failed[0].Err.has_value());
  EXPECT_NE(failed[0].Err->Text().find('3'), std::string::npos) << failed[0].Err->Text();
}

// A command that outlives its host's limit is abandoned: the result says the
// deadline passed, comes long before the command would have ended, and the
// command's connection is gone.
TEST(RunnerSsh, SleepOutlivingItsLimitIsAbandoned) {
  World w;
  auto q = runner::Run(runner::Context::Background(), w.exec(), {"one", "two"}, "echo begun; sleep 60; echo never",
                       {.Timeout = 1500ms});
  auto got = runner::Collect(*q, {"one", "two"});
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    SCOPED_TRACE(r.HostID);
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_TRUE(errs::Is(*r.Err, runner::ErrDeadlineExceeded)) << r.Err->Text();
    EXPECT_EQ(r.Err->Text(), "context deadline exceeded");
    EXPECT_EQ(r.Output.find("never"), std::string::npos);
    EXPECT_LT(r.Duration, 50s);
  }
  EXPECT_TRUE(w.one.WaitNoConnections());
  EXPECT_TRUE(w.two.WaitNoConnections());
}

// Ending the whole run stops the command in progress and leaves the hosts
// that were still waiting for their turn out, undialled.
TEST(RunnerSsh, CancelStopsTheRunningCommand) {
  World w;
  auto [ctx, cancel] = runner::WithCancel(runner::Context::Background());
  const std::vector<std::string> hosts = {"one", "two", "one", "two"};
  auto q = runner::Run(ctx, w.exec(), hosts, "sleep 60", {.Parallel = 1});
  std::thread stopper([&, &cancel = cancel] {
    while (w.dials == 0) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto got = runner::Collect(*q, hosts);
  stopper.join();
  EXPECT_EQ(w.dials, 1);
  EXPECT_LE(got.size(), 1u);
  for (const auto& r : got) {
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_TRUE(errs::Is(*r.Err, runner::ErrCanceled)) << r.Err->Text();
  }
  EXPECT_TRUE(w.one.WaitNoConnections());
  EXPECT_TRUE(w.two.WaitNoConnections());
}

}  // namespace

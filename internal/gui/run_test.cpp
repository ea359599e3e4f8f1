// The work of a snippet run for one host, given up when its context ends,
// also while the host has not finished its SSH handshake.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "gui/features.h"
#include "support/gate.h"
#include "support/sshd.h"
#include "support/vaultfile.h"

namespace gui {
namespace {

namespace ts = testsupport;

// A vault whose host "mute" accepts TCP and never speaks SSH.
struct MuteHost {
  ts::TempHome home;
  ts::KeyPair key = ts::KeyPair::Make(home.SshDir() / "id_ed25519");
  ts::Gate silent;
  std::unique_ptr<App> app;
  MuteHost() {
    ts::WriteVault(home.Dir(), {{.id = "mute", .port = silent.Port(), .key = key.privatePath.string()}});
    auto path = (home.Dir() / ".config" / "quillot" / "vault.yaml").string();
    auto st = store::Load(path);
    if (!st) throw std::runtime_error(st.error().Text());
    app = std::make_unique<App>(path, (home.Dir() / "secrets.age").string(), std::move(*st), false);
  }
};

TEST(RunOnHost, HandshakeThatNeverEndsIsCutByTheHostsTime) {
  MuteHost m;
  auto [ctx, cancel] = runner::WithTimeout(runner::Context::Background(), std::chrono::milliseconds(300));
  auto out = runOnHost(*m.app, ctx, "mute", "uptime", runOutputLimit(1));
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Text(), "context deadline exceeded");
  EXPECT_TRUE(errs::Is(*out.Err, runner::ErrDeadlineExceeded));
  EXPECT_EQ(out.Output, "");
}

TEST(RunOnHost, AbandonedRunCancelsTheDial) {
  MuteHost m;
  auto run = runner::WithCancel(runner::Context::Background());
  auto host = runner::WithTimeout(run.first, std::chrono::hours(1));
  std::jthread abandon([&] {
    while (m.silent.Accepted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    run.second();  // the request went away
  });
  auto out = runOnHost(*m.app, host.first, "mute", "uptime", runOutputLimit(1));
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Text(), "context canceled");
}

// What a run keeps of each host's output: 64 KiB up to 64 hosts, the share
// of 4 MiB beyond, never less than 8 KiB; always more of the end than of the
// start.
TEST(RunOutputLimit, BoundsTheAnswer) {
  for (size_t hosts : {0, 1, 8, 64, 65, 100, 512, 513, 5000}) {
    auto limit = runOutputLimit(hosts);
    const size_t each = limit.head + limit.tail;
    EXPECT_LE(each, 64u * 1024) << hosts;
    EXPECT_GE(each, 8u * 1024) << hosts;
    EXPECT_LT(limit.head, limit.tail) << hosts;
    if (hosts <= 64) {
      EXPECT_EQ(each, 64u * 1024) << hosts;
    }
    if (hosts <= 512) {
      EXPECT_LE(hosts * each, 4u << 20) << hosts;
    }
  }
}

}  // namespace
}  // namespace gui

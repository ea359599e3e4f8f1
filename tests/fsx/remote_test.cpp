// SFTP listing through a real sshd, checked against the local listing of the
// same folder.
#include <pwd.h>
#include <stdlib.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "fsx/fixture_test.h"
#include "fsx/remote.h"
#include "sshx/sshx.h"
#include "support/sshd.h"

namespace {

namespace ts = testsupport;
using namespace std::chrono;

// A home that trusts one server, which trusts the home's key.
struct World {
  ts::TempHome home;
  ts::KeyPair key = ts::KeyPair::Make(home.SshDir() / "id_ed25519");
  ts::Sshd sshd{{.authorized = {key.publicLine}}};
  World() { home.TrustHost(sshd); }

  std::shared_ptr<sshx::Client> dial() {
    sshx::Target t;
    t.Address = "127.0.0.1";
    t.Port = sshd.Port();
    t.Username = "root";
    t.KeyPath = key.privatePath.string();
    auto c = sshx::Dial(t);
    if (!c) ADD_FAILURE() << c.error().Text() << sshd.Log();
    return c ? *c : nullptr;
  }
};

// A connection with an SFTP lister on it.
struct Session {
  World w;
  fsx::testing::Fixture fx;
  std::shared_ptr<sshx::Client> client = w.dial();
  std::unique_ptr<fsx::Remote> remote;
  Session() {
    if (!client) return;
    auto r = fsx::NewRemote("box", client);
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return;
    }
    remote = std::move(*r);
  }
  ~Session() {
    if (remote) {
      EXPECT_TRUE(remote->Close());
    }
    if (client) client->Close();
  }
};

std::map<std::string, fsx::Entry> byName(const std::vector<fsx::Entry>& v) {
  std::map<std::string, fsx::Entry> m;
  for (const auto& e : v) m.emplace(e.Name, e);
  return m;
}

TEST(Remote, ListsLikeLocalWithWholeSeconds) {
  Session s;
  ASSERT_TRUE(s.remote);
  auto& fx = s.fx;
  auto* remote = &s.remote;
  EXPECT_EQ((*remote)->name(), "box");

  auto got = (*remote)->ReadDir(fx.dir());
  ASSERT_TRUE(got) << got.error().Text();
  auto local = fsx::Local().ReadDir(fx.dir());
  ASSERT_TRUE(local) << local.error().Text();

  const auto r = byName(*got);
  const auto l = byName(*local);
  ASSERT_EQ(r.size(), got->size()) << "names repeated";
  ASSERT_EQ(r.size(), l.size());
  EXPECT_FALSE(r.contains(".") || r.contains(".."));
  for (const auto& [name, le] : l) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(r.contains(name));
    const auto& re = r.at(name);
    EXPECT_EQ(re.Mode, le.Mode);
    EXPECT_EQ(re.IsDir, le.IsDir);
    EXPECT_EQ(re.Link, le.Link);
    EXPECT_EQ(re.Size, le.Size);
    EXPECT_EQ(re.ModTime, floor<seconds>(le.ModTime));  // SFTP v3 carries whole seconds
  }
  // The fixture's own marks, seen over SFTP.
  EXPECT_EQ(r.at("frac").ModTime, fsx::Time(seconds(1700000000)));
  EXPECT_TRUE(r.at("linkdir").IsDir);
  EXPECT_FALSE(r.at("broken").IsDir);
  EXPECT_EQ(r.at("sticky").Mode, "dtrwxrwxrwx");
  EXPECT_EQ(r.at("fifo").Mode.front(), 'p');

  // A link to a folder lists through; an empty folder is an empty list.
  auto through = (*remote)->ReadDir(fx.p("linkdir"));
  ASSERT_TRUE(through) << through.error().Text();
  EXPECT_TRUE(through->empty());
  auto empty = (*remote)->ReadDir(fx.empty());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Remote, HomeAndFailures) {
  Session s;
  ASSERT_TRUE(s.remote);
  auto& fx = s.fx;
  auto* remote = &s.remote;

  auto home = (*remote)->Home();
  ASSERT_TRUE(home) << home.error().Text();
  const passwd* pw = ::getpwnam("root");
  ASSERT_NE(pw, nullptr);
  char* real = ::realpath(pw->pw_dir, nullptr);
  EXPECT_EQ(*home, real ? std::string(real) : std::string(pw->pw_dir));
  ::free(real);

  auto missing = (*remote)->ReadDir(fx.p("nothing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errs::Is(missing.error(), std::errc::no_such_file_or_directory)) << missing.error().Text();
  EXPECT_NE(missing.error().Text().find(fx.p("nothing")), std::string::npos) << missing.error().Text();

  auto file = (*remote)->ReadDir(fx.p("b"));
  EXPECT_FALSE(file);

  // The connection still serves after failures.
  auto again = (*remote)->ReadDir(fx.dir());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->size(), 12u);

  EXPECT_TRUE((*remote)->Close());
  auto closed = (*remote)->ReadDir(fx.dir());
  EXPECT_FALSE(closed);
  // The connection stays the caller's and still works.
  EXPECT_TRUE(s.client->Alive());
}

}  // namespace

// Shared bits of the sshx integration tests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "sshx/sshx.h"
#include "support/sshd.h"

namespace sshxtest {

namespace ts = testsupport;

// Records the stages a dial reports, from any thread.
struct Reports {
  std::mutex mu;
  std::vector<std::string> stages;
  std::vector<std::string> details;
  sshx::ProgressFunc fn() {
    return [this](sshx::Stage s, const std::string& d) {
      std::lock_guard lock(mu);
      stages.emplace_back(s);
      details.push_back(d);
    };
  }
};

inline sshx::Target target_for(const ts::Sshd& sshd, const ts::KeyPair* key = nullptr) {
  sshx::Target t;
  t.Address = "127.0.0.1";
  t.Port = sshd.port();
  t.Username = "root";
  if (key) t.KeyPath = key->private_path.string();
  return t;
}

// A home, a user key and one server that trusts it; the home trusts the server.
struct World {
  ts::TempHome home;
  ts::KeyPair key = ts::KeyPair::Make(home.ssh_dir() / "id_ed25519");
  ts::Sshd sshd{{.authorized = {key.public_line}}};
  World() { home.TrustHost(sshd); }
  sshx::Target target() const { return target_for(sshd, &key); }
};

// A test with one authenticated client to World's server.
class Connected : public ::testing::Test {
 protected:
  World w;
  std::shared_ptr<sshx::Client> client;
  void SetUp() override {
    auto c = sshx::Dial(w.target());
    ASSERT_TRUE(c) << c.error().text() << w.sshd.log();
    client = *c;
  }
};

}  // namespace sshxtest

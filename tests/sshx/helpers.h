// Shared bits of the sshx integration tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "sshx/sshx.h"
#include "support/sshd.h"

namespace sshxtest {

namespace ts = testsupport;

// A TCP listener on 127.0.0.1 at a port of the system's choice (set in port).
inline int listenLoopback(int& port, int backlog = 16) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(s, backlog), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

// A blocking connection to 127.0.0.1:port, or -1.
inline int connectLoopback(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// A loopback port whose accept queue is full: a connect to it never
// completes (the kernel drops its SYNs) until the listener goes away.
struct FullQueue {
  int port = 0;
  int listener = listenLoopback(port, 0);
  int queued = connectLoopback(port);
  ~FullQueue() { close(); }
  void close() {
    if (queued >= 0) ::close(queued);
    if (listener >= 0) ::close(listener);
    queued = listener = -1;
  }
};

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

inline sshx::Target targetFor(const ts::Sshd& sshd, const ts::KeyPair* key = nullptr) {
  sshx::Target t;
  t.Address = "127.0.0.1";
  t.Port = sshd.Port();
  t.Username = "root";
  if (key) t.KeyPath = key->privatePath.string();
  return t;
}

// A home, a user key and one server that trusts it; the home trusts the server.
struct World {
  ts::TempHome home;
  ts::KeyPair key = ts::KeyPair::Make(home.SshDir() / "id_ed25519");
  ts::Sshd sshd{{.authorized = {key.publicLine}}};
  World() { home.TrustHost(sshd); }
  sshx::Target target() const { return targetFor(sshd, &key); }
};

// A test with one authenticated client to World's server.
class Connected : public ::testing::Test {
 protected:
  World w;
  std::shared_ptr<sshx::Client> client;
  void SetUp() override {
    auto c = sshx::Dial(w.target());
    ASSERT_TRUE(c) << c.error().Text() << w.sshd.Log();
    client = *c;
  }
};

}  // namespace sshxtest

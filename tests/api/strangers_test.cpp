// The running program's server among other users of the machine: loopback is
// open to all of them, and a page on another site can make the browser send
// requests to it. Neither may lock the page out or change the vault.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "api.h"
#include "support/program.h"
#include "support/sshd.h"

namespace {

using namespace apitest;
using Clock = std::chrono::steady_clock;

int portOf(const Program& p) { return std::stoi(p.Base().substr(p.Base().rfind(':') + 1)); }

// A blocking loopback connection; -1 when it cannot be made.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The status of the one reply read within the time, 0 when none came.
int readStatus(int fd, std::chrono::milliseconds within) {
  std::string got;
  const auto until = Clock::now() + within;
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return 0;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.starts_with("HTTP/1.1 ") ? std::stoi(got.substr(9, 3)) : 0;
}

// curl with a time limit of its own: its status code, 0 when it got none.
int curlCode(std::vector<std::string> args, int seconds = 10) {
  std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                                   std::to_string(seconds)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::RunProgram(argv);
  try {
    return std::stoi(r.output.substr(r.output.size() >= 3 ? r.output.size() - 3 : 0));
  } catch (const std::exception&) {
    return 0;
  }
}

// With a descriptor limit of 1,024, another user's 2,000 connections, each
// having fetched a page file once and then idle, leave the page answered at
// once: on the connection it already had and on a new one.
TEST(Strangers, TwoThousandIdleConnectionsLeaveThePageServed) {
  constexpr int strangers = 2000;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < strangers + 256)
    GTEST_SKIP() << "this process may not open " << strangers << " connections";
  own.rlim_cur = own.rlim_max == RLIM_INFINITY ? strangers + 256 : own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  testsupport::TempHome home;
  Program p(QUILLOT_APP, home.Dir(), {.openFiles = 1024});
  const int port = portOf(p);
  const std::string stateRequest =
      "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quillot-Token: " + p.Token() + "\r\n\r\n";

  // The page's own keep-alive connection, opened before the strangers came.
  int page = connectTo(port);
  ASSERT_GE(page, 0);
  ASSERT_TRUE(sendAll(page, stateRequest));
  ASSERT_EQ(readStatus(page, std::chrono::seconds(10)), 200);

  std::vector<int> held;
  for (int i = 0; i < strangers; ++i) {
    int fd = connectTo(port);
    if (fd < 0) break;
    held.push_back(fd);
    // Fetched once, then idle (the server may have closed it meanwhile to
    // make room for a later one).
    if (sendAll(fd, "GET /favicon.svg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
      (void)readStatus(fd, std::chrono::seconds(10));
  }
  EXPECT_EQ(held.size(), static_cast<std::size_t>(strangers));

  auto started = Clock::now();
  ASSERT_TRUE(sendAll(page, stateRequest));
  EXPECT_EQ(readStatus(page, std::chrono::seconds(10)), 200);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));

  started = Clock::now();
  EXPECT_EQ(curlCode({"-H", "X-Quillot-Token: " + p.Token(), p.Base() + "/api/state"}), 200);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));

  ::close(page);
  for (int fd : held) ::close(fd);
}

// What a page on another site can make a browser send: the token in the
// query (once it learnt the URL) with a "simple" body or none. Nothing of it
// changes the vault; the page's own way, the header and JSON, does.
TEST(Strangers, CrossSiteRequestsChangeNothing) {
  testsupport::TempHome home;
  Program p(QUILLOT_APP, home.Dir());
  const std::string q = "?t=" + p.Token();
  const std::string hostJSON = R"({"address":"10.1.1.1","user":"u"})";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {"query token, text/plain", {"-H", "Content-Type: text/plain", "--data-binary", hostJSON, p.Base() + "/api/hosts" + q}, 403},
      {"query token, JSON", {"-H", "Content-Type: application/json", "--data-binary", hostJSON, p.Base() + "/api/hosts" + q}, 403},
      {"query token, form", {"--data-binary", hostJSON, p.Base() + "/api/hosts" + q}, 403},
      {"query token, no body", {"-X", "POST", p.Base() + "/api/import" + q}, 403},
      {"query token, delete", {"-X", "DELETE", p.Base() + "/api/history" + q}, 403},
      {"header token, text/plain",
       {"-H", "X-Quillot-Token: " + p.Token(), "-H", "Content-Type: text/plain", "--data-binary", hostJSON, p.Base() + "/api/hosts"},
       415},
      {"header token, form",
       {"-H", "X-Quillot-Token: " + p.Token(), "--data-binary", hostJSON, p.Base() + "/api/hosts"},
       415},
  };
  for (const auto& c : cases) EXPECT_EQ(curlCode(c.args), c.code) << c.name;
  EXPECT_FALSE(fs::exists(p.VaultFile()));

  // Reading with the query token still works (the page's own URL carries it).
  EXPECT_EQ(curlCode({p.Base() + "/api/state" + q}), 200);
  auto added = p.Call("POST", "/api/hosts", hostJSON);
  EXPECT_EQ(added.code, 200) << added.body;
  EXPECT_EQ(curlCode({"-H", "X-Quillot-Token: " + p.Token(), "-H", "Content-Type: application/json; charset=utf-8",
                      "--data-binary", R"({"address":"10.1.1.2","user":"u"})", p.Base() + "/api/hosts"}),
            200);
  EXPECT_EQ(json::parse(p.Call("GET", "/api/state").body)["hosts"].size(), 2u);
}

}  // namespace

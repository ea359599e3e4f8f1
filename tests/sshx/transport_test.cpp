// The client as a tunnel transport: direct-tcpip relays and remote forwards,
// pumped on the connection thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "helpers.h"

namespace {

using namespace sshxtest;

// Adds nothing to Connected; the tests below use the connected `client` that fixture provides,
// under a suite name of their own.
class Relay : public Connected {};

// Loops because send may take only part of the buffer. MSG_NOSIGNAL makes writing to a closed peer
// return false instead of raising SIGPIPE and killing the test. On an error or a zero-byte send it
// returns false, with an unknown amount already sent.
bool writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Gathers everything until EOF or an error. The two are not told apart, so an error only shows as
// a shorter result.
std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Echoes one connection: reads to EOF while writing back, then half-closes.
struct EchoServer {
  // Members initialise in declaration order, so port and ls are ready before th starts and accepts
  // on ls.
  int port = 0;
  int ls = listenLoopback(port);
  // Serves exactly one connection, echoing as it reads so a large stream never fills both
  // directions at once.
  std::thread th{[this] {
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) return;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!writeAll(c, std::string(buf, static_cast<size_t>(n)))) break;
    }
    ::shutdown(c, SHUT_WR);
    // After the half-close, draining until the peer closes avoids closing with unread data, which
    // would reset the connection instead of ending it cleanly.
    char x;
    while (::recv(c, &x, 1, 0) > 0) {
    }
    ::close(c);
  }};
  // Shutting down the listening socket makes an accept still blocked there return, so join cannot
  // hang when no connection ever came.
  ~EchoServer() {
    ::shutdown(ls, SHUT_RDWR);
    th.join();
    ::close(ls);
  }
};

// Turns a relay's completion callback into a future. Only the first call sets the promise, because
// a second set_value would throw. calls counts every invocation, so tests can check it ran exactly
// once, or never.
struct Done {
  std::promise<std::optional<errs::Error>> p;
  std::future<std::optional<errs::Error>> f = p.get_future();
  std::atomic<int> calls{0};
  std::function<void(std::optional<errs::Error>)> fn() {
    return [this](std::optional<errs::Error> e) {
      if (calls++ == 0) p.set_value(std::move(e));
    };
  }
};

// Same formula as byteAt below, so a dropped or shifted chunk shows as a mismatch. For example,
// i=7 gives (917+1)&0xff = 150.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST_F(Relay, DirectRelayCarriesLargeDataBothWaysWithHalfClose) {
  EchoServer echo;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::atomic<int64_t> toLocal{0}, toFar{0};
  Done done;
  // RelayHooks is built positionally: a counter of bytes toward the local socket, one toward the
  // far end, the completion callback, then a preface. The checks below show the preface reaches
  // the local socket first and is left out of toLocal.
  tunnel::RelayHooks hooks{&toLocal, &toFar, done.fn(), "PREFACE"};
  auto r = client->Dial("tcp", "127.0.0.1:" + std::to_string(echo.port), sysx::UniqueFd(sv[0]), std::move(hooks));
  ASSERT_TRUE(r) << r.error().Text();
  const std::string data = pattern(6 * 1024 * 1024);
  // Writing runs on its own thread while this one reads. Writing all 6 MiB before reading would
  // fill the socket buffers and windows, because the echo cannot send back what nobody reads.
  std::thread writer([&] {
    writeAll(sv[1], data);
    ::shutdown(sv[1], SHUT_WR);
  });
  std::string got = readAll(sv[1]);
  writer.join();
  // 7 is the length of "PREFACE", which arrives ahead of the echoed data.
  ASSERT_EQ(got.size(), data.size() + 7);
  EXPECT_EQ(got.substr(0, 7), "PREFACE");
  EXPECT_TRUE(got.substr(7) == data);
  // Blocks until the relay reports its end; no error means both directions finished normally.
  auto err = done.f.get();
  EXPECT_FALSE(err.has_value()) << err->Text();
  EXPECT_EQ(toLocal.load(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(toFar.load(), static_cast<int64_t>(data.size()));
  ::close(sv[1]);
  EXPECT_EQ(done.calls.load(), 1);
}

// The byte at offset i of the streams below.
char byteAt(size_t i) { return static_cast<char>((i * 131 + i / 7) & 0xff); }

// Waits until a counter that a blocked writer advances has stopped moving.
size_t waitStalled(const std::atomic<size_t>& n) {
  size_t last = n.load();
  // Stalled means 10 samples in a row, 50 ms apart, with no change (half a second). It gives up
  // after 400 turns (20 s) and returns the last count either way.
  for (int still = 0, turns = 0; still < 10 && turns < 400; ++turns) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size_t now = n.load();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

// Writes `total` bytes of the stream above to fd, counting them.
void writeStream(int fd, size_t total, std::atomic<size_t>& written) {
  // Writes whole 64 KiB chunks, so total is taken as a multiple of the chunk size; flood is 1536
  // chunks. written grows only after a whole chunk is sent.
  std::string chunk(64 * 1024, '\0');
  for (size_t off = 0; off < total; off += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = byteAt(off + i);
    if (!writeAll(fd, chunk)) return;
    written += chunk.size();
  }
}

// Reads fd to its end; the number of bytes read, or SIZE_MAX at the first byte
// that differs from the stream above.
size_t readStream(int fd) {
  std::vector<char> buf(64 * 1024);
  size_t off = 0;
  // off carries the stream position across reads, so byteAt checks the right byte however recv
  // splits the data.
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) {
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] != byteAt(off + i)) return SIZE_MAX;
    off += static_cast<size_t>(n);
  }
  return off;
}

// 96 MiB, more than twice inFlight, so a writer that nothing held back would end far beyond
// inFlight.
constexpr size_t flood = size_t{96} << 20;
// What may sit in windows and socket buffers between a stalled reader and a
// blocked writer; far below flood.
constexpr size_t inFlight = size_t{40} << 20;

TEST_F(Relay, ASlowLocalReaderHoldsTheFarWriterBackAndGetsEverythingThenTheEnd) {
  int port = 0;
  int ls = listenLoopback(port);
  std::atomic<size_t> written{0};
  std::thread source([&] {
    int c = ::accept(ls, nullptr, nullptr);
    writeStream(c, flood, written);
    ::close(c);  // the end follows the data at once
  });
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::atomic<int64_t> toLocal{0};
  Done done;
  // toFar is null here, so only the direction toward the local socket is counted.
  ASSERT_TRUE(client->Dial("tcp", "127.0.0.1:" + std::to_string(port), sysx::UniqueFd(sv[0]),
                           {&toLocal, nullptr, done.fn(), {}}));
  // Nothing reads sv[1] yet. A far writer stuck below inFlight shows that flow control reached it,
  // and that the relay did not buffer the whole stream.
  EXPECT_LT(waitStalled(written), inFlight);
  EXPECT_EQ(readStream(sv[1]), flood);  // ends: the far end was passed on
  source.join();
  ::shutdown(sv[1], SHUT_WR);  // the server keeps the channel until both ways have ended
  // The callback fires only once both directions have ended, here without an error.
  EXPECT_FALSE(done.f.get().has_value());
  EXPECT_EQ(toLocal.load(), static_cast<int64_t>(flood));
  ::close(sv[1]);
  ::close(ls);
}

TEST_F(Relay, AFarSideThatDoesNotReadHoldsTheLocalWriterBack) {
  int port = 0;
  int ls = listenLoopback(port);
  std::promise<int> accepted;
  // accept blocks, so it waits on a thread while Dial has the server connect here; the promise
  // hands back the far socket.
  std::thread acceptor([&] { accepted.set_value(::accept(ls, nullptr, nullptr)); });
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::atomic<int64_t> toFar{0};
  Done done;
  ASSERT_TRUE(client->Dial("tcp", "127.0.0.1:" + std::to_string(port), sysx::UniqueFd(sv[0]),
                           {nullptr, &toFar, done.fn(), {}}));
  int far = accepted.get_future().get();
  acceptor.join();
  std::atomic<size_t> written{0};
  std::thread writer([&] {
    writeStream(sv[1], flood, written);
    ::shutdown(sv[1], SHUT_WR);
  });
  // The far socket is never read before this point, so the local writer must stall before inFlight
  // bytes.
  EXPECT_LT(waitStalled(written), inFlight);
  EXPECT_EQ(readStream(far), flood);  // ends: the half-close was passed on
  writer.join();
  ::close(far);
  // The far socket was closed just above, so both directions have ended and the relay reports a
  // clean end.
  EXPECT_FALSE(done.f.get().has_value());
  EXPECT_EQ(toFar.load(), static_cast<int64_t>(flood));
  ::close(sv[1]);
  ::close(ls);
}

TEST(Transport, ParallelRelaysThroughAJumpHost) {
  ts::TempHome home;
  auto key = ts::KeyPair::Make(home.SshDir() / "id");
  ts::Sshd jump({.authorized = {key.publicLine}});
  ts::Sshd far({.authorized = {key.publicLine}});
  home.TrustHost(jump);
  home.TrustHost(far);
  auto t = targetFor(far, &key);
  // Setting Jump makes the client reach far through jump rather than directly.
  t.Jump = std::make_shared<sshx::Target>(targetFor(jump, &key));
  auto c = sshx::Dial(t);
  ASSERT_TRUE(c) << c.error().Text();
  constexpr int relays = 6;
  std::vector<std::unique_ptr<EchoServer>> echoes;
  std::vector<std::thread> users;
  std::vector<std::string> got(relays);
  const std::string data = pattern(2 * 1024 * 1024);
  for (int i = 0; i < relays; ++i) {
    echoes.push_back(std::make_unique<EchoServer>());
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_TRUE((*c)->Dial("tcp", "127.0.0.1:" + std::to_string(echoes.back()->port), sysx::UniqueFd(sv[0]), {}));
    // fd and i are captured by value for each relay. got was sized beforehand, so each thread
    // writes its own element without locking.
    users.emplace_back([&, fd = sv[1], i] {
      std::thread writer([&, fd] {
        writeAll(fd, data);
        ::shutdown(fd, SHUT_WR);
      });
      got[i] = readAll(fd);
      writer.join();
      ::close(fd);
    });
  }
  for (auto& u : users) u.join();
  for (int i = 0; i < relays; ++i) EXPECT_TRUE(got[i] == data) << i << ": " << got[i].size();
  (*c)->Close();
  // After Close the jump server sees no connection left, so the hop was torn down along with the
  // client.
  EXPECT_TRUE(jump.WaitNoConnections());
}

TEST_F(Relay, DialFailureClosesLocalAndSkipsDone) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Done done;
  // Even when it fails, Dial takes the local socket and closes it: the peer reads EOF (0 below),
  // and the callback is never run.
  auto r = client->Dial("tcp", "127.0.0.1:1", sysx::UniqueFd(sv[0]), {nullptr, nullptr, done.fn(), {}});
  ASSERT_FALSE(r);
  char x;
  EXPECT_EQ(::recv(sv[1], &x, 1, 0), 0);  // our end was closed
  ::close(sv[1]);
  EXPECT_EQ(done.calls.load(), 0);
  // A "udp" network is refused, here with an empty descriptor.
  EXPECT_FALSE(client->Dial("udp", "127.0.0.1:1", sysx::UniqueFd(), {}));
  // The connection still works afterwards.
  EchoServer echo;
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_TRUE(client->Dial("tcp", "127.0.0.1:" + std::to_string(echo.port), sysx::UniqueFd(sv[0]), {}));
  writeAll(sv[1], "hi");
  ::shutdown(sv[1], SHUT_WR);
  EXPECT_EQ(readAll(sv[1]), "hi");
  ::close(sv[1]);
}

TEST_F(Relay, ShutdownOfLocalSocketEndsRelayAndCloseEndsAll) {
  EchoServer echo;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The duplicate lets the test shut down the socket that Dial now owns. Shutdown acts on the
  // shared socket, not just on one descriptor.
  int keep = ::dup(sv[0]);
  Done done;
  ASSERT_TRUE(client->Dial("tcp", "127.0.0.1:" + std::to_string(echo.port), sysx::UniqueFd(sv[0]),
                         {nullptr, nullptr, done.fn(), {}}));
  ::shutdown(keep, SHUT_RDWR);
  EXPECT_FALSE(done.f.get().has_value());
  ::close(keep);
  ::close(sv[1]);

  // A relay still running when the client closes is ended with it.
  EchoServer echo2;
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Done done2;
  ASSERT_TRUE(client->Dial("tcp", "127.0.0.1:" + std::to_string(echo2.port), sysx::UniqueFd(sv[0]),
                         {nullptr, nullptr, done2.fn(), {}}));
  // Close ends the relay still running, runs its callback once, and leaves the local peer reading
  // EOF or an error.
  client->Close();
  done2.f.get();
  EXPECT_EQ(done2.calls.load(), 1);
  char x;
  EXPECT_LE(::recv(sv[1], &x, 1, 0), 0);
  ::close(sv[1]);
}

TEST_F(Relay, LastOwnerLettingGoInsideACallback) {
  EchoServer echo;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // A shared_ptr to the shared_ptr lets the callback drop what is then the last owner of the
  // client from inside the callback.
  auto holder = std::make_shared<std::shared_ptr<sshx::Client>>(client);
  // Drops the fixture's reference, so holder's copy is the only one left.
  client.reset();
  std::promise<void> released;
  auto r = (*holder)->Dial("tcp", "127.0.0.1:" + std::to_string(echo.port), sysx::UniqueFd(sv[0]),
                           {nullptr, nullptr, [holder, &released](std::optional<errs::Error>) {
                              holder->reset();  // the client goes away on its own thread
                              released.set_value();
                            }, {}});
  ASSERT_TRUE(r);
  ::shutdown(sv[1], SHUT_WR);
  // The echo sees the forwarded half-close and sends nothing back, so only EOF arrives.
  EXPECT_EQ(readAll(sv[1]), "");
  released.get_future().wait();
  ::close(sv[1]);
  // No connection left at the server shows that the client was fully torn down, although it was
  // released from its own callback.
  EXPECT_TRUE(w.sshd.WaitNoConnections());
}

TEST_F(Relay, RemoteForwardAcceptsAndRelays) {
  int port = 0;
  ::close(listenLoopback(port));
  // The port came from a listener opened and closed just above, so the server can bind it as the
  // remote end.
  auto l = client->Listen("tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(l) << l.error().Text();
  int conn = connectLoopback(port);
  ASSERT_GE(conn, 0);
  auto in = (*l)->Accept();
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ((*in)->Origin().rfind("127.0.0.1:", 0), 0u) << (*in)->Origin();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Done done;
  ASSERT_TRUE((*in)->Relay(sysx::UniqueFd(sv[0]), {nullptr, nullptr, done.fn(), {}}));
  writeAll(conn, "from outside");
  ::shutdown(conn, SHUT_WR);
  char buf[64];
  std::string got;
  // 12 is the length of "from outside"; reading stops there instead of waiting for EOF.
  while (got.size() < 12) {
    ssize_t n = ::recv(sv[1], buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "from outside");
  writeAll(sv[1], "answer");
  ::shutdown(sv[1], SHUT_WR);
  EXPECT_EQ(readAll(conn), "answer");
  EXPECT_FALSE(done.f.get().has_value());
  ::close(conn);
  ::close(sv[1]);

  // Close wakes a blocked Accept.
  std::thread closer([&] { (*l)->Close(); });
  // Close runs on another thread while Accept blocks here; Accept must wake and fail.
  EXPECT_FALSE((*l)->Accept());
  closer.join();
}

TEST_F(Relay, AcceptFailsWhenConnectionEnds) {
  int port = 0;
  ::close(listenLoopback(port));
  auto l = client->Listen("tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(l) << l.error().Text();
  std::thread closer([&] { client->Close(); });
  // Closing the whole client must also wake the listener's blocked Accept.
  EXPECT_FALSE((*l)->Accept());
  closer.join();
}


TEST_F(Relay, ClosingTheClientFailsADialTheServerNeverAnswers) {
  // A destination whose accept queue is full: the server's connect to it, and
  // with it the answer to our channel open, hangs for minutes.
  FullQueue full;
  ASSERT_GE(full.queued, 0);
  const int port = full.port;

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Done done;
  // Dial blocks until the server answers the open, so it runs on another thread while this one
  // closes the client.
  auto dialled = std::async(std::launch::async, [&] {
    return client->Dial("tcp", "127.0.0.1:" + std::to_string(port), sysx::UniqueFd(sv[0]),
                        {nullptr, nullptr, done.fn(), {}});
  });
  // Closing while the open is pending (or, on a slow machine, before it was
  // even sent) fails the dial instead of leaving it waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  client->Close();
  auto r = dialled.get();
  // The dial fails; as in a refused dial, it still closed the local socket, checked below.
  EXPECT_FALSE(r);
  char x;
  EXPECT_LE(::recv(sv[1], &x, 1, 0), 0);  // the local socket was closed
  ::close(sv[1]);
}


TEST(Transport, ADialRacingCloseEitherFailsOrReportsItsEnd) {
  World w;
  EchoServer echo;  // accepts only the first; the rest wait in its queue, open
  // Twelve rounds with delays of 0, 3, … 33 ms, so Close lands at different stages of the dial.
  for (int i = 0; i < 12; ++i) {
    auto c = sshx::Dial(w.target());
    ASSERT_TRUE(c) << c.error().Text();
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Done done;
    auto dialled = std::async(std::launch::async, [&] {
      return (*c)->Dial("tcp", "127.0.0.1:" + std::to_string(echo.port), sysx::UniqueFd(sv[0]),
                        {nullptr, nullptr, done.fn(), {}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 3));
    (*c)->Close();
    auto r = dialled.get();
    // A dial that succeeded has a relay, which the close ended and reported.
    if (r) {
      EXPECT_EQ(done.calls.load(), 1) << i;
    }
    // Whatever the outcome, the callback never runs twice.
    EXPECT_LE(done.calls.load(), 1);
    ::close(sv[1]);
  }
}

}  // namespace

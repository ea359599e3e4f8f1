/*
 * Test helpers: a fake SSH transport that opens channels as plain TCP connections and relays each
 * one on its own thread with a poll-driven pump. Alongside it are a TCP test server, a listener
 * whose queue is filled, blocking read and write helpers, and SOCKS test cases. All relays and
 * listeners of one FakeTransport share a Shared block. Its eventfd is written by the first Close
 * and never read, so it wakes every Pump, every pending connect in Dial and every Accept. Close
 * runs the OnEnd callbacks before that write, and the destructor then joins the relay threads.
 */
#include "tunnel/testkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "tunnel/net.h"
#include "tunnel/socks.h"

namespace tunnel::testkit {

namespace {

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One direction of a relay.
struct Dir {
  // A 32 KiB buffer per direction. A direction reads again only once the buffer has been fully
  // sent, so at most one buffer is in flight.
  std::vector<char> buf = std::vector<char>(32 * 1024);
  size_t off = 0, len = 0;
  // Set to the preface length so the preface is not counted in the byte statistics.
  size_t uncounted = 0;  // leading bytes not to count (the preface)
  bool eof = false;      // the source ended
  bool shut = false;     // the end was passed on
  bool pending() const { return off < len; }
  bool wantRead() const { return !eof && !pending(); }
};

// Reads into d from src; false on a failure.
bool fill(int src, Dir& d, std::optional<errs::Error>& err) {
  // The socket is non-blocking. EAGAIN and EINTR leave the state unchanged and still count as
  // success.
  ssize_t n = ::recv(src, d.buf.data(), d.buf.size(), 0);
  if (n > 0) {
    // The buffer was empty, since fill runs only when nothing is pending, so it restarts at offset
    // 0.
    d.off = 0;
    d.len = static_cast<size_t>(n);
  } else if (n == 0) {
    d.eof = true;
  } else if (errno != EAGAIN && errno != EINTR) {
    err = errs::Error::FromErrno(errno, "read");
    return false;
  }
  return true;
}

bool drain(int dst, Dir& d, std::atomic<int64_t>* counter, std::optional<errs::Error>& err) {
  ssize_t n = ::send(dst, d.buf.data() + d.off, d.len - d.off, MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return true;
    err = errs::Error::FromErrno(errno, "write");
    return false;
  }
  // Preface bytes are skipped from the count first. For example, with 10 uncounted bytes and a
  // send of 12, the counter gains 2 and uncounted drops to 0.
  size_t w = static_cast<size_t>(n), skip = std::min(w, d.uncounted);
  d.uncounted -= skip;
  if (counter) counter->fetch_add(static_cast<int64_t>(w - skip));
  d.off += w;
  return true;
}

}  // namespace

void Pump(sysx::UniqueFd local, sysx::UniqueFd far, RelayHooks hooks, int wake) {
  setNonBlocking(local.Get());
  setNonBlocking(far.Get());
  Dir up, down;  // up: local -> far; down: far -> local
  if (!hooks.preface.empty()) {
    // The preface becomes the first pending downward data, so it is written to the local side
    // before anything from the far side. The resize keeps the read buffer at least 32 KiB after a
    // short preface.
    down.buf.assign(hooks.preface.begin(), hooks.preface.end());
    down.buf.resize(std::max(down.buf.size(), size_t{32 * 1024}));
    down.len = down.uncounted = hooks.preface.size();
  }
  std::optional<errs::Error> err;
  for (;;) {
    // Interest is recomputed on each pass: read only when the direction wants input, write only
    // when bytes are pending.
    pollfd p[3] = {
        {local.Get(), static_cast<short>((up.wantRead() ? POLLIN : 0) | (down.pending() ? POLLOUT : 0)), 0},
        {far.Get(), static_cast<short>((down.wantRead() ? POLLIN : 0) | (up.pending() ? POLLOUT : 0)), 0},
        {wake, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      err = errs::Error::FromErrno(errno, "poll");
      break;
    }
    // The eventfd is never drained, so once written it ends this pump and every other pump.
    if (p[2].revents) break;  // the transport was closed
    // POLLHUP and POLLERR count as readable so that recv reports the end of stream or the error.
    const short any = POLLIN | POLLHUP | POLLERR;
    if (up.wantRead() && (p[0].revents & any) && !fill(local.Get(), up, err)) break;
    if (down.wantRead() && (p[1].revents & any) && !fill(far.Get(), down, err)) break;
    if (up.pending() && (p[1].revents & (POLLOUT | POLLERR)) && !drain(far.Get(), up, hooks.toFar, err)) break;
    if (down.pending() && (p[0].revents & (POLLOUT | POLLERR)) && !drain(local.Get(), down, hooks.toLocal, err))
      break;
    // A source's end is passed on as a half-close only after its buffered bytes have been sent.
    if (up.eof && !up.pending() && !up.shut) {
      ::shutdown(far.Get(), SHUT_WR);
      up.shut = true;
    }
    if (down.eof && !down.pending() && !down.shut) {
      ::shutdown(local.Get(), SHUT_WR);
      down.shut = true;
    }
    // Both directions are shut, so the relay ends with no error.
    if (up.shut && down.shut) break;
    // Both ways shut on the local socket without our doing: a reset, or the
    // tunnel ending this connection.
    if ((p[0].revents & POLLHUP) && !down.shut) break;
    // The same check for the far socket, while the upward end has not yet been passed on.
    if ((p[1].revents & POLLHUP) && !up.shut) break;
  }
  // Both sockets are closed before done runs, so the callback sees the connection already ended.
  local.Reset();
  far.Reset();
  if (hooks.done) hooks.done(std::move(err));
}

// Everything the relays and listeners of one fake transport share.
struct FakeTransport::Shared {
  sysx::UniqueFd wake{::eventfd(0, EFD_CLOEXEC)};
  std::atomic<bool> closed{false};
  mutable std::mutex mu;
  std::vector<std::string> dialed, listened;
  std::vector<std::thread> relays;
  // Callbacks registered through OnEnd, emptied by Close.
  std::vector<std::function<void(const errs::Error&)>> ends;  // until closed

  void run(sysx::UniqueFd local, sysx::UniqueFd far, RelayHooks hooks) {
    std::lock_guard l(mu);
    // The thread is stored under mu and joined by the FakeTransport destructor.
    relays.emplace_back([this, local = std::make_shared<sysx::UniqueFd>(std::move(local)),
                         far = std::make_shared<sysx::UniqueFd>(std::move(far)), hooks = std::move(hooks)]() mutable {
      Pump(std::move(*local), std::move(*far), std::move(hooks), wake.Get());
    });
  }
};

namespace {

std::pair<std::string, int> splitHostPort(const std::string& addr) {
  // Using rfind keeps the colons of an IPv6 host inside the host; the brackets are then stripped.
  // For example, "[::1]:80" gives "::1" and 80.
  auto colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {host, std::atoi(addr.c_str() + colon + 1)};
}

class FakeIncoming : public Incoming {
 public:
  FakeIncoming(std::shared_ptr<FakeTransport::Shared> sh, sysx::UniqueFd ch) : sh_(std::move(sh)), ch_(std::move(ch)) {}
  std::string Origin() const override { return "127.0.0.1:0"; }
  errs::Result<> Relay(sysx::UniqueFd local, RelayHooks hooks) override {
    // After Close, an accepted connection is refused. Otherwise the accepted socket becomes the
    // far end of the relay.
    if (sh_->closed) return errs::Fail(errs::Error("connection closed"));
    sh_->run(std::move(local), std::move(ch_), std::move(hooks));
    return {};
  }

 private:
  std::shared_ptr<FakeTransport::Shared> sh_;
  sysx::UniqueFd ch_;
};

class FakeListener : public Listener {
 public:
  FakeListener(std::shared_ptr<FakeTransport::Shared> sh, sysx::UniqueFd fd)
      : sh_(std::move(sh)), fd_(std::move(fd)), stop_(::eventfd(0, EFD_CLOEXEC)) {}
  errs::Result<std::unique_ptr<Incoming>> Accept() override {
    for (;;) {
      // Waits on three sources: a new connection, Close of this listener, and Close of the
      // transport.
      pollfd p[3] = {{fd_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}, {sh_->wake.Get(), POLLIN, 0}};
      if (::poll(p, 3, -1) < 0 && errno == EINTR) continue;
      // This listener's own stop is checked before the transport's wake, so each gets its own
      // error text.
      if (p[1].revents) return errs::Fail(errs::Error("listener closed"));
      if (p[2].revents) return errs::Fail(errs::Error("connection closed"));
      int c = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept simply polls again.
      if (c < 0) continue;
      return std::unique_ptr<Incoming>(new FakeIncoming(sh_, sysx::UniqueFd(c)));
    }
  }
  void Close() override {
    uint64_t one = 1;
    (void)::write(stop_.Get(), &one, sizeof one);
  }

 private:
  std::shared_ptr<FakeTransport::Shared> sh_;
  sysx::UniqueFd fd_, stop_;
};

}  // namespace

FakeTransport::FakeTransport() : sh_(std::make_shared<Shared>()) {}

FakeTransport::~FakeTransport() {
  // Close comes first so that every Pump ends and the joins below return.
  Close();
  std::vector<std::thread> relays;
  {
    std::lock_guard l(sh_->mu);
    // The threads are taken out under the lock and joined outside it.
    relays.swap(sh_->relays);
  }
  for (auto& t : relays) t.join();
}

errs::Result<> FakeTransport::Dial(const std::string& network, const std::string& addr, sysx::UniqueFd local,
                                   RelayHooks hooks) {
  {
    std::lock_guard l(sh_->mu);
    // The address is recorded even when the transport is closed or the connect fails.
    sh_->dialed.push_back(addr);
  }
  if (sh_->closed) return errs::Fail(errs::Error("connection closed"));
  auto [host, port] = splitHostPort(addr);
  // The wake descriptor serves as the stop, so Close cuts short a connect that is still pending.
  auto far = net::connectTCP(host, port, sh_->wake.Get());
  if (!far) return errs::Fail(errs::Errorf("open channel to {}: {}", addr, far.error()));
  sh_->run(std::move(local), std::move(*far), std::move(hooks));
  return {};
}

errs::Result<std::unique_ptr<Listener>> FakeTransport::Listen(const std::string& network, const std::string& addr) {
  {
    std::lock_guard l(sh_->mu);
    sh_->listened.push_back(addr);
  }
  if (sh_->closed) return errs::Fail(errs::Error("connection closed"));
  auto fd = net::listenTCP("127.0.0.1", splitHostPort(addr).second, false);
  if (!fd) return errs::Fail(fd.error());
  return std::unique_ptr<Listener>(new FakeListener(sh_, std::move(*fd)));
}

void FakeTransport::OnEnd(std::function<void(const errs::Error&)> fn) {
  {
    std::lock_guard l(sh_->mu);
    if (!sh_->closed) {
      sh_->ends.push_back(std::move(fn));
      return;
    }
  }
  // A callback registered after Close runs at once, on the caller's thread and outside the lock.
  fn(errs::Error("connection closed"));
}

void FakeTransport::Close() {
  // Every call is counted, repeats included, but only the first one runs the callbacks and writes
  // the wake.
  closes_.fetch_add(1);
  std::vector<std::function<void(const errs::Error&)>> ends;
  {
    std::lock_guard l(sh_->mu);
    if (sh_->closed.exchange(true)) return;
    ends.swap(sh_->ends);
  }
  // As a real connection does: those told of the end hear of it before its
  // listeners fail.
  for (auto& fn : ends) fn(errs::Error("connection closed"));
  uint64_t one = 1;
  (void)::write(sh_->wake.Get(), &one, sizeof one);
}

std::vector<std::string> FakeTransport::Dialed() const {
  std::lock_guard l(sh_->mu);
  return sh_->dialed;
}

std::vector<std::string> FakeTransport::Listened() const {
  std::lock_guard l(sh_->mu);
  return sh_->listened;
}

Server::Server(std::function<void(sysx::UniqueFd)> serve, const std::string& host)
    : wake_(::eventfd(0, EFD_CLOEXEC)) {
  auto fd = net::listenTCP(host, 0, false);
  if (!fd) throw std::runtime_error(fd.error().Text());
  listen_ = std::move(*fd);
  port_ = net::localPort(listen_.Get());
  // The acceptor thread serves each accepted connection on its own thread.
  acceptor_ = std::thread([this, serve = std::move(serve)] {
    for (;;) {
      pollfd p[2] = {{listen_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
      // A poll error is simply retried.
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int c = ::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      accepted_.fetch_add(1);
      std::lock_guard l(mu_);
      threads_.emplace_back([serve, c] { serve(sysx::UniqueFd(c)); });
    }
  });
}

Server::~Server() {
  uint64_t one = 1;
  (void)::write(wake_.Get(), &one, sizeof one);
  acceptor_.join();
  // The serving threads are joined after the acceptor, so each serve function must end on its own,
  // for example when its peer closes.
  for (auto& t : threads_) t.join();
}

// Listens on loopback with a backlog of 0 and never accepts. One connection is made at once to
// take the queue's place.
FullQueue::FullQueue() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.Get(), 0) != 0)
    throw std::runtime_error(errs::Error::FromErrno(errno, "listen").Text());
  auto queued = net::connectTCP("127.0.0.1", Port(), -1);  // fills the queue of one
  if (!queued) throw std::runtime_error(queued.error().Text());
  queued_ = std::move(*queued);
}

int FullQueue::Port() const { return net::localPort(fd_.Get()); }

void Echo(sysx::UniqueFd c) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(c.Get(), buf, sizeof buf, 0);
    // Stops on end of stream or error, then half-closes so that the client's ReadAll ends.
    if (n <= 0) break;
    if (!net::writeAll(c.Get(), buf, static_cast<size_t>(n))) break;
  }
  ::shutdown(c.Get(), SHUT_WR);
}

int FreePort() {
  // The listening socket is closed on return, leaving the port unbound for the caller.
  auto fd = net::listenTCP("127.0.0.1", 0, false);
  if (!fd) std::abort();
  return net::localPort(fd->Get());
}

sysx::UniqueFd Dial(int port, const std::string& host) {
  auto fd = net::connectTCP(host, port, -1);
  if (!fd) throw std::runtime_error(fd.error().Text());
  return std::move(*fd);
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Returns whatever was read once the peer ends the stream or an error occurs.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string ReadN(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // On end of stream or error, the result is shorter than n.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// Write errors are ignored.
void WriteAll(int fd, const std::string& data) { (void)net::writeAll(fd, data.data(), data.size()); }

bool ClosedByPeer(int fd) {
  char c;
  for (;;) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // Consumes one byte. Returns true on end of stream or error, and false if a byte arrived.
    return n <= 0;
  }
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Big-endian; for example, 8080 gives the bytes 0x1f and 0x90.
std::string PortBytes(int port) { return Bytes({port >> 8, port & 0xff}); }

std::vector<SocksCase> SocksCases(int destPort, int refusedPort) {
  // Codes 0 and 5 are socksSucceeded and socksRefused.
  const std::string ok = socksReplyBytes(0), refused = socksReplyBytes(5), methodOk = Bytes({5, 0});
  const std::string dest = PortBytes(destPort), none = PortBytes(refusedPort);
  // Each case holds a name, the bytes sent, the bytes expected back, and the address dialled,
  // where empty means nothing was dialled.
  return {
      {"version 4", Bytes({4, 1, 0}), "", ""},
      {"BIND", Bytes({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1}) + dest, methodOk + socksReplyBytes(7), ""},
      {"unknown address type", Bytes({5, 1, 0, 5, 1, 0, 5, 1, 2, 3, 4, 0, 80}), methodOk + socksReplyBytes(8), ""},
      {"no methods offered", Bytes({5, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + dest + "hi", methodOk + ok + "hi",
       fmt::format("127.0.0.1:{}", destPort)},
      {"password method only", Bytes({5, 1, 2, 5, 1, 0, 1, 127, 0, 0, 1}) + dest, methodOk + ok,
       fmt::format("127.0.0.1:{}", destPort)},
      {"empty host name", Bytes({5, 1, 0, 5, 1, 0, 3, 0}) + none, methodOk + refused, fmt::format(":{}", refusedPort)},
      {"host name unresolved", Bytes({5, 1, 0, 5, 1, 0, 3, 9}) + "localhost" + dest + "data", methodOk + ok + "data",
       fmt::format("localhost:{}", destPort)},
      {"IPv6", Bytes({5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + none,
       methodOk + refused, fmt::format("[::1]:{}", refusedPort)},
      {"IPv4-mapped IPv6", Bytes({5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}) + dest,
       methodOk + ok, fmt::format("127.0.0.1:{}", destPort)},
      {"refused", Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + none, methodOk + refused,
       fmt::format("127.0.0.1:{}", refusedPort)},
      {"truncated request", Bytes({5, 1, 0, 5, 1, 0, 1, 127}), methodOk, ""},
  };
}

std::string SocksExchange(int port, const std::string& send) {
  auto conn = Dial(port);
  WriteAll(conn.Get(), send);
  ::shutdown(conn.Get(), SHUT_WR);
  return ReadAll(conn.Get());
}

bool Eventually(const std::function<bool()>& pred) {
  // Checks every millisecond for up to 20 seconds, with one last check after the deadline.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace tunnel::testkit

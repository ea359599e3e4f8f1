#include "tunnel/tunnel.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "tunnel/net.h"
#include "tunnel/socks.h"

namespace tunnel {

const errs::Error errNotLoopback = errs::Error::Sentinel("a dynamic tunnel listens on loopback only");

std::string joinHostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string Spec::localAddr() const { return joinHostPort(BindAddr.empty() ? "127.0.0.1" : BindAddr, LocalPort); }

std::string Spec::remoteAddr() const { return joinHostPort(RemoteHost, RemotePort); }

std::string Spec::Describe() const {
  if (Kind == kindRemote) return fmt::format("remote :{} \u2192 {}", LocalPort, remoteAddr());
  if (Kind == kindDynamic) return fmt::format("socks5 {}", localAddr());
  return fmt::format("{} \u2192 {}", localAddr(), remoteAddr());
}

namespace detail {

AcceptStep acceptStep(int err) {
  switch (err) {
    // The connection went away before it was taken, a signal, or one of the
    // network errors that Linux reports through accept for the new socket.
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptStep::retry;
    // Out of descriptors or memory: wait for some to be given back.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptStep::backOff;
    default:
      return AcceptStep::fail;
  }
}

std::atomic<void (*)(int)> onAcceptRetry{nullptr};

}  // namespace detail

// What the tunnel's tasks and relays share. It does not own the transport: a
// relay's last hook may be dropped on the transport's own thread, which must
// never be where the transport is destroyed. Tunnel keeps it; a handler holds
// it only for the length of its own call into it.
struct Tunnel::State {
  Spec spec;
  std::weak_ptr<Transport> transport;
  sysx::UniqueFd listenFd;            // local and dynamic
  std::unique_ptr<Listener> remote;   // remote
  sysx::UniqueFd stopFd;              // an eventfd that turns readable when Stop begins
  sysx::UniqueFd endFd;               // an eventfd that turns readable when the transport has ended
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex stopMu;                  // one Stop at a time

  std::atomic<int64_t> active{0}, total{0}, in{0}, out{0};

  mutable std::mutex errMu;
  std::optional<errs::Error> err;
  std::optional<errs::Error> refused;  // the latest far side that could not be opened

  // Running tasks (connection handlers and relays) and the open connections:
  // a second descriptor of each local socket, which Stop shuts down.
  std::mutex mu;
  std::condition_variable idle;
  int64_t tasks = 0;
  bool connsClosed = false;
  uint64_t nextConn = 0;
  std::unordered_map<uint64_t, int> conns;

  void addTask() {
    std::lock_guard l(mu);
    ++tasks;
  }
  void doneTask() {
    std::lock_guard l(mu);
    if (--tasks == 0) idle.notify_all();
  }

  // Registers a connection; once Stop has closed the registered ones, a late
  // one is shut down at once so that its handler cannot outlive the stop.
  std::optional<uint64_t> track(int fd) {
    int watch = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (watch < 0) {
      ::shutdown(fd, SHUT_RDWR);
      return std::nullopt;
    }
    std::lock_guard l(mu);
    if (connsClosed) ::shutdown(watch, SHUT_RDWR);
    conns.emplace(nextConn, watch);
    return nextConn++;
  }
  void untrack(uint64_t id) {
    std::lock_guard l(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    ::close(it->second);
    conns.erase(it);
  }

  // The tunnel ended by itself: the first failure counts, unless Stop came
  // first.
  void fail(errs::Error e) {
    std::lock_guard l(errMu);
    if (!stopping && !err) err = std::move(e);
  }
  // What opening the far side of a connection came to.
  void farSide(const errs::Result<>& r) {
    std::lock_guard l(errMu);
    if (r)
      refused.reset();
    else if (!stopping)
      refused = r.error();
  }
};

namespace {

using State = Tunnel::State;

// One connection in hand, from its acceptance until its relay has ended (or
// it failed before that); counted in `active` and, unless let go of, as one
// task that Stop waits for.
struct Conn {
  explicit Conn(std::shared_ptr<State> s) : st(std::move(s)) {
    st->addTask();
    st->active.fetch_add(1);
    st->total.fetch_add(1);
  }
  void watch(int fd) { id = st->track(fd); }
  void finish() {
    if (finished.exchange(true)) return;
    st->active.fetch_sub(1);
    if (id) st->untrack(*id);
    letGo();
  }
  // Stop no longer waits for this connection (see handleLocal).
  void letGo() {
    std::lock_guard l(st->mu);
    if (!counted) return;
    counted = false;
    if (--st->tasks == 0) st->idle.notify_all();
  }
  // Counted again, unless it has finished meanwhile.
  void holdAgain() {
    std::lock_guard l(st->mu);
    if (counted || finished) return;
    counted = true;
    ++st->tasks;
  }
  RelayHooks hooks(std::atomic<int64_t>* toLocal, std::atomic<int64_t>* toFar, std::shared_ptr<Conn> self) {
    RelayHooks h;
    h.toLocal = toLocal;
    h.toFar = toFar;
    h.done = [self = std::move(self)](std::optional<errs::Error>) { self->finish(); };
    return h;
  }

  std::shared_ptr<State> st;
  std::optional<uint64_t> id;
  std::atomic<bool> finished{false};
  bool counted = true;  // guarded by st->mu
};

// The transport's Dial with the connection let go of for the length of the
// call. Opening the far side waits for the SSH server's answer, which comes
// only once the server's own connect to the destination has ended (minutes
// for a destination that drops packets), or never from a server that has gone
// silent. Stop must not wait for that: it has shut the connection's socket
// down, so whatever the call opens ends at once, and the caller keeps the
// transport alive until the call returns (closing the transport ends it).
class LetGoWhileDialling final : public Transport {
 public:
  LetGoWhileDialling(Transport& t, Conn& c) : t_(t), c_(c) {}
  errs::Result<> Dial(const std::string& network, const std::string& addr, sysx::UniqueFd local,
                      RelayHooks hooks) override {
    c_.letGo();
    auto r = t_.Dial(network, addr, std::move(local), std::move(hooks));
    c_.holdAgain();
    c_.st->farSide(r);
    return r;
  }
  errs::Result<std::unique_ptr<Listener>> Listen(const std::string& network, const std::string& addr) override {
    return t_.Listen(network, addr);
  }

 private:
  Transport& t_;
  Conn& c_;
};

// Local and dynamic: an accepted local connection (already counted and
// watched) is carried to the far side through the transport.
void handleLocal(std::shared_ptr<Conn> c, sysx::UniqueFd conn) {
  const auto& st = c->st;
  auto transport = st->transport.lock();
  if (!transport) {
    c->finish();
    return;
  }
  LetGoWhileDialling dialler(*transport, *c);
  // Bytes written to the accepted connection count as `in`, to the far side as `out`.
  RelayHooks hooks = c->hooks(&st->in, &st->out, c);
  errs::Result<> r;
  if (st->spec.Kind == kindDynamic)
    r = socksHandshake(std::move(conn), dialler, std::move(hooks));
  else
    r = dialler.Dial("tcp", st->spec.remoteAddr(), std::move(conn), std::move(hooks));
  if (!r) c->finish();
}

// Remote: a connection that arrived at the server's port is carried to the
// destination over a plain TCP connection from this machine.
void handleRemote(std::shared_ptr<State> st, std::unique_ptr<Incoming> incoming) {
  auto c = std::make_shared<Conn>(st);
  auto far = net::connectTCP(st->spec.RemoteHost, st->spec.RemotePort, st->stopFd.Get());
  if (!far) {
    incoming.reset();
    c->finish();
    return;
  }
  c->watch(far->Get());
  // The initiator is on the channel's side: what goes into the channel is `in`.
  RelayHooks hooks = c->hooks(&st->out, &st->in, c);
  if (auto r = incoming->Relay(std::move(*far), std::move(hooks)); !r) c->finish();
}

// Runs fn on a task of its own, counted until it returns.
bool spawn(const std::shared_ptr<State>& st, std::function<void()> fn) {
  st->addTask();
  try {
    std::thread([st, fn = std::move(fn)] {
      fn();
      st->doneTask();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    st->doneTask();
    return false;
  }
}

// Waits up to d for the stop signal; true when it came.
bool waitStop(const State& st, std::chrono::milliseconds d) {
  pollfd p{st.stopFd.Get(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(d.count())) > 0;
}

void acceptLocal(std::shared_ptr<State> st) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    pollfd p[3] = {{st->listenFd.Get(), POLLIN, 0}, {st->stopFd.Get(), POLLIN, 0}, {st->endFd.Get(), POLLIN, 0}};
    if (::poll(p, 3, -1) < 0 && errno != EINTR) {
      st->fail(errs::Error::FromErrno(errno, "poll"));
      return;
    }
    if (st->stopping) return;
    if (p[2].revents & POLLIN) {
      // Nothing can be carried any more: connections are refused from now
      // on, instead of taken and closed at once. (Nothing else uses the
      // listener once this loop has ended.)
      st->listenFd.Reset();
      return;
    }
    if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    int fd = ::accept4(st->listenFd.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) continue;  // taken by nobody else; spurious wake-up
      switch (detail::acceptStep(e)) {
        case detail::AcceptStep::retry:
          if (auto hook = detail::onAcceptRetry.load()) hook(e);
          continue;
        case detail::AcceptStep::backOff:
          if (auto hook = detail::onAcceptRetry.load()) hook(e);
          delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
          if (waitStop(*st, delay)) return;
          continue;
        case detail::AcceptStep::fail:
          st->fail(errs::Error::FromErrno(e, "accept tcp", st->spec.localAddr()));
          return;
      }
    }
    delay = std::chrono::milliseconds(0);
    // Counted and watched here, so that Stop reaches it even before its
    // handler runs; the handler's task is the connection's own.
    auto c = std::make_shared<Conn>(st);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->watch(fd);
    auto conn = std::make_shared<sysx::UniqueFd>(fd);
    try {
      std::thread([c, conn] { handleLocal(c, std::move(*conn)); }).detach();
    } catch (const std::system_error&) {
      conn->Reset();
      c->finish();
      if (waitStop(*st, std::chrono::milliseconds(50))) return;
    }
  }
}

void acceptRemote(std::shared_ptr<State> st) {
  for (;;) {
    auto incoming = st->remote->Accept();
    if (!incoming) {
      st->fail(incoming.error());
      return;
    }
    auto shared = std::make_shared<std::unique_ptr<Incoming>>(std::move(*incoming));
    if (!spawn(st, [st, shared] { handleRemote(st, std::move(*shared)); })) shared->reset();
  }
}

}  // namespace

Tunnel::Tunnel(std::shared_ptr<State> st, std::shared_ptr<Transport> transport)
    : st_(std::move(st)), transport_(std::move(transport)) {}

Tunnel::~Tunnel() { Stop(); }

const Spec& Tunnel::spec() const { return st_->spec; }

void Tunnel::Stop() {
  std::lock_guard stopLock(st_->stopMu);
  if (!st_->stopping.exchange(true)) {
    uint64_t one = 1;
    (void)::write(st_->stopFd.Get(), &one, sizeof one);
  }
  if (st_->remote) st_->remote->Close();
  if (st_->acceptor.joinable()) st_->acceptor.join();
  st_->listenFd.Reset();
  std::unique_lock l(st_->mu);
  st_->connsClosed = true;
  for (auto& [id, fd] : st_->conns) ::shutdown(fd, SHUT_RDWR);
  st_->idle.wait(l, [&] { return st_->tasks == 0; });
  l.unlock();
  st_->remote.reset();
}

std::optional<errs::Error> Tunnel::Err() const {
  std::lock_guard l(st_->errMu);
  return st_->err;
}

std::optional<errs::Error> Tunnel::LastRefusal() const {
  std::lock_guard l(st_->errMu);
  return st_->refused;
}

Counters Tunnel::Stats() const {
  return Counters{st_->active.load(), st_->total.load(), st_->in.load(), st_->out.load()};
}

errs::Result<std::unique_ptr<Tunnel>> Start(std::shared_ptr<Transport> transport, const Spec& spec) {
  auto st = std::make_shared<State>();
  st->spec = spec;
  st->transport = transport;
  if (spec.Kind == kindLocal || spec.Kind == kindDynamic) {
    auto fd = net::listenTCP(spec.BindAddr.empty() ? "127.0.0.1" : spec.BindAddr, spec.LocalPort, spec.Kind == kindDynamic);
    if (!fd) return errs::Fail(errs::Errorf("listen: {}", fd.error()));
    st->listenFd = std::move(*fd);
  } else if (spec.Kind == kindRemote) {
    // Ask for the server's loopback, as OpenSSH's client does: an empty bind
    // address would let a server with GatewayPorts clientspecified listen on
    // every interface and expose this machine's service to its network.
    auto l = transport->Listen("tcp", joinHostPort("localhost", spec.LocalPort));
    if (!l) return errs::Fail(errs::Errorf("listen: {}", l.error()));
    st->remote = std::move(*l);
  } else {
    return errs::Fail(errs::Errorf("unknown tunnel kind {}", errs::Quote(spec.Kind)));
  }
  st->stopFd.Reset(::eventfd(0, EFD_CLOEXEC));
  st->endFd.Reset(::eventfd(0, EFD_CLOEXEC));
  if (!st->stopFd || !st->endFd)
    return errs::Fail(errs::Errorf("listen: {}", errs::Error::FromErrno(errno, "eventfd")));
  // The connection under the tunnel ending (its server gone, its session
  // ended) ends the tunnel: nothing can be carried any more. A remote
  // tunnel's listener fails with it too, but only after this has run, so the
  // tunnel's failure names the lost connection.
  transport->OnEnd([weak = std::weak_ptr<State>(st)](const errs::Error& why) {
    auto s = weak.lock();
    if (!s) return;
    s->fail(errs::Errorf("SSH connection lost: {}", why));
    uint64_t one = 1;
    (void)::write(s->endFd.Get(), &one, sizeof one);
  });
  if (spec.Kind == kindRemote)
    st->acceptor = std::thread(acceptRemote, st);
  else
    st->acceptor = std::thread(acceptLocal, st);
  return std::unique_ptr<Tunnel>(new Tunnel(std::move(st), std::move(transport)));
}

}  // namespace tunnel

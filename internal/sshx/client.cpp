// Client: its connection, and the tunnel transport (direct-tcpip channels and
// tcpip-forward listeners).
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <arpa/inet.h>

#include "sshx/conn.h"
#include "sshx/sshx.h"

namespace sshx {

Client::~Client() { Close(); }

void Client::Close() {
  if (conn_) conn_->close();
}

bool Client::Alive() const { return conn_ && conn_->alive(); }

void Client::OnEnd(std::function<void(const errs::Error&)> fn) {
  if (conn_)
    conn_->onEnd(std::move(fn));
  else
    fn(errs::Error("connection closed"));
}

const std::shared_ptr<Conn>& connOf(const Client& c) { return c.conn_; }

namespace {

errs::Result<std::pair<std::string, int>> parseAddr(const std::string& network, const std::string& addr) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return errs::Fail(errs::Errorf("unsupported network {}", errs::Quote(network)));
  auto hp = splitHostPort(addr);
  if (!hp) return errs::Fail(errs::Errorf("address {}: missing port in address", addr));
  try {
    size_t used = 0;
    int port = std::stoi(hp->second, &used);
    if (used != hp->second.size() || port < 0 || port > 65535) throw std::out_of_range("port");
    return std::pair{hp->first, port};
  } catch (const std::exception&) {
    return errs::Fail(errs::Errorf("address {}: invalid port", addr));
  }
}

// Connections accepted on the server's forwarded ports, handed to the
// listener whose port they arrived at.
struct ListenState {
  std::string host;
  int port = 0;
  std::mutex mu;
  std::condition_variable cv;
  struct Arrival {
    ssh_channel ch;
    std::string origin;
  };
  std::deque<Arrival> queue;  // channels owned by the connection thread's session
  bool closed = false;
  std::optional<errs::Error> err;
};

class Acceptor final : public Work {
 public:
  explicit Acceptor(std::shared_ptr<std::vector<std::weak_ptr<ListenState>>> reg, std::shared_ptr<std::mutex> mu)
      : reg_(std::move(reg)), mu_(std::move(mu)) {}
  bool step(ssh_session s) override {
    int dport = 0, oport = 0;
    char* orig = nullptr;
    ssh_channel ch = ssh_channel_open_forward_port(s, 0, &dport, &orig, &oport);
    if (!ch) return false;
    std::string origin = fmt::format("{}:{}", orig ? orig : "", oport);
    ssh_string_free_char(orig);
    std::shared_ptr<ListenState> target;
    {
      std::lock_guard lock(*mu_);
      for (auto& w : *reg_)
        if (auto l = w.lock(); l && l->port == dport) target = l;
    }
    if (target) {
      std::lock_guard lock(target->mu);
      if (!target->closed && !target->err) {
        target->queue.push_back({ch, origin});
        target->cv.notify_all();
        return true;
      }
    }
    ssh_channel_close(ch);
    ssh_channel_free(ch);
    return true;
  }
  bool finished() const override { return false; }
  void abort(ssh_session, const errs::Error& err) override {
    std::lock_guard lock(*mu_);
    for (auto& w : *reg_)
      if (auto l = w.lock()) {
        std::lock_guard l2(l->mu);
        l->err = err;
        l->queue.clear();  // freed with the session
        l->cv.notify_all();
      }
  }

 private:
  std::shared_ptr<std::vector<std::weak_ptr<ListenState>>> reg_;
  std::shared_ptr<std::mutex> mu_;
};

class IncomingImpl final : public tunnel::Incoming {
 public:
  IncomingImpl(std::shared_ptr<Conn> c, ssh_channel ch, std::string origin)
      : conn_(std::move(c)), ch_(ch), origin_(std::move(origin)) {}
  ~IncomingImpl() override {
    if (ch_)
      conn_->post([ch = ch_](ssh_session) {
        ssh_channel_close(ch);
        ssh_channel_free(ch);
      });
  }
  std::string Origin() const override { return origin_; }
  errs::Result<> Relay(sysx::UniqueFd local, tunnel::RelayHooks hooks) override {
    if (!ch_) return errs::Fail(errs::Error("connection already relayed"));
    ssh_channel ch = std::exchange(ch_, nullptr);
    if (!conn_->add(makeRelay(ch, std::move(local), std::move(hooks)))) return errs::Fail(conn_->gone());
    return {};
  }

 private:
  std::shared_ptr<Conn> conn_;
  ssh_channel ch_;
  std::string origin_;
};

class ListenerImpl final : public tunnel::Listener {
 public:
  ListenerImpl(std::shared_ptr<Conn> c, std::shared_ptr<ListenState> st) : conn_(std::move(c)), st_(std::move(st)) {}
  ~ListenerImpl() override { Close(); }
  errs::Result<std::unique_ptr<tunnel::Incoming>> Accept() override {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->closed || st_->err || !st_->queue.empty(); });
    if (st_->closed) return errs::Fail(errs::Error("use of closed network connection"));
    if (st_->err) return errs::Fail(*st_->err);
    auto a = st_->queue.front();
    st_->queue.pop_front();
    return std::unique_ptr<tunnel::Incoming>(std::make_unique<IncomingImpl>(conn_, a.ch, a.origin));
  }
  void Close() override {
    std::deque<ListenState::Arrival> left;
    {
      std::lock_guard lock(st_->mu);
      if (st_->closed) return;
      st_->closed = true;
      left.swap(st_->queue);
      st_->cv.notify_all();
    }
    auto st = st_;
    conn_->post([st, left](ssh_session s) {
      for (auto& a : left) {
        ssh_channel_close(a.ch);
        ssh_channel_free(a.ch);
      }
      ssh_channel_cancel_forward(s, st->host.c_str(), st->port);
    });
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<ListenState> st_;
};

struct Forwards {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::weak_ptr<ListenState>>> reg =
      std::make_shared<std::vector<std::weak_ptr<ListenState>>>();
  bool acceptor = false;
};

}  // namespace

errs::Result<> Client::Dial(const std::string& network, const std::string& addr, sysx::UniqueFd local,
                            tunnel::RelayHooks hooks) {
  auto hp = parseAddr(network, addr);
  if (!hp) return errs::Fail(hp.error());
  std::string orig = "127.0.0.1";
  int oport = 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(local.Get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    orig = buf;
    oport = ntohs(in->sin_port);
  }
  auto state = std::make_shared<std::pair<sysx::UniqueFd, tunnel::RelayHooks>>(std::move(local), std::move(hooks));
  ssh_channel ch = nullptr;
  Conn* c = conn_.get();
  auto host = hp->first;
  int port = hp->second;
  auto r = conn_->await<bool>([&ch, state, host, port, orig, oport, c](ssh_session s) -> std::optional<errs::Result<bool>> {
    if (!ch) ch = ssh_channel_new(s);
    if (!ch) return errs::Result<bool>(errs::Fail(sessionError(s)));
    int rc = ssh_channel_open_forward(ch, host.c_str(), port, orig.c_str(), oport);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc != SSH_OK) {
      auto refused = channelRefusal(s);
      auto e = refused ? *refused : errs::Errorf("ssh: rejected: {}", sessionError(s, "channel open failed"));
      ssh_channel_free(ch);
      ch = nullptr;
      return errs::Result<bool>(errs::Fail(e));
    }
    ssh_channel open = std::exchange(ch, nullptr);
    // The client is closing: the relay never runs (nor reports), so the dial
    // must fail rather than leave its caller waiting for `done`.
    if (!c->add(makeRelay(open, std::move(state->first), std::move(state->second))))
      return errs::Result<bool>(errs::Fail(c->gone()));
    return errs::Result<bool>(true);
  });
  if (!r) return errs::Fail(r.error());
  return {};
}

errs::Result<std::unique_ptr<tunnel::Listener>> Client::Listen(const std::string& network, const std::string& addr) {
  auto hp = parseAddr(network, addr);
  if (!hp) return errs::Fail(hp.error());
  auto host = hp->first;
  int port = hp->second;
  auto bound = conn_->await<int>([host, port](ssh_session s) -> std::optional<errs::Result<int>> {
    int b = 0;
    int rc = ssh_channel_listen_forward(s, host.empty() ? nullptr : host.c_str(), port, &b);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc != SSH_OK) return errs::Result<int>(errs::Fail(errs::Errorf("ssh: tcpip-forward request denied by peer: {}", sessionError(s))));
    return errs::Result<int>(port == 0 ? b : port);
  });
  if (!bound) return errs::Fail(bound.error());
  auto st = std::make_shared<ListenState>();
  st->host = host;
  st->port = *bound;
  std::shared_ptr<Forwards> f;
  {
    std::lock_guard lock(fwdMu_);
    if (!fwd_) fwd_ = std::make_shared<Forwards>();
    f = std::static_pointer_cast<Forwards>(fwd_);
  }
  bool start = false;
  {
    std::lock_guard lock(*f->mu);
    std::erase_if(*f->reg, [](const auto& w) { return w.expired(); });
    f->reg->push_back(st);
    start = !std::exchange(f->acceptor, true);
  }
  if (start && !conn_->add(std::make_unique<Acceptor>(f->reg, f->mu))) return errs::Fail(conn_->gone());
  return std::unique_ptr<tunnel::Listener>(std::make_unique<ListenerImpl>(conn_, st));
}

}  // namespace sshx

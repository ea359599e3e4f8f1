// A loopback TCP listener whose connections stay silent until the test opens
// the gate: a host that accepts TCP and never speaks (never opened), or one
// whose answer the test releases at a moment of its choosing (opened: each
// connection is relayed to a port behind it, an sshd say). Cut() shuts every
// connection there is at once, like a network that dropped; later ones are
// treated like the first.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {

class Gate {
 public:
  // to: the loopback port that Open() relays to (0: none; Open() then closes
  // the connections instead).
  explicit Gate(int to = 0) : to_(to) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("gate: cannot listen");
    port_ = ntohs(a.sin_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Gate() {
    {
      std::lock_guard l(mu_);
      closing_ = true;
    }
    Cut();
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    acceptor_.join();
    for (auto& t : threads_) t.join();
    ::close(listen_);
    ::close(wake_);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  int Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  // Lets held and later connections through to the port behind the gate.
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Shuts every connection there is, held or relayed.
  void Cut() {
    std::lock_guard l(mu_);
    ++cuts_;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard l(mu_);
      fds_.push_back(c);
      accepted_.fetch_add(1);
      threads_.emplace_back([this, c, gen = cuts_] { serve(c, gen); });
    }
  }

  void serve(int c, int gen) {
    int far = -1;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return open_ || closing_ || cuts_ != gen; });
      if (!closing_ && cuts_ == gen && to_ > 0) {
        far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(to_));
        if (::connect(far, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          fds_.push_back(far);
        } else {
          ::close(far);
          far = -1;
        }
      }
    }
    if (far >= 0) relay(c, far);
    std::lock_guard l(mu_);
    std::erase(fds_, c);
    std::erase(fds_, far);
    ::close(c);
    if (far >= 0) ::close(far);
  }

  // Copies both ways until both have ended, passing each end on.
  static void relay(int a, int b) {
    bool aOpen = true, bOpen = true;
    char buf[16384];
    while (aOpen || bOpen) {
      pollfd p[2] = {{a, static_cast<short>(aOpen ? POLLIN : 0), 0}, {b, static_cast<short>(bOpen ? POLLIN : 0), 0}};
      if (::poll(p, 2, -1) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!p[i].revents) continue;
        int from = i == 0 ? a : b, to = i == 0 ? b : a;
        ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0) {
          if (n < 0) return;
          ::shutdown(to, SHUT_WR);
          (i == 0 ? aOpen : bOpen) = false;
          continue;
        }
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) return;
          off += w;
        }
      }
    }
  }

  const int to_;
  int listen_ = -1, wake_ = -1, port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false, closing_ = false;
  int cuts_ = 0;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testsupport

// Test helpers for the tunnels: a stand-in SSH transport that relays over plain
// TCP with the same rules as the real pump, and small TCP peers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errs/error.h"
#include "sysx/fd.h"
#include "tunnel/transport.h"

namespace tunnel::testkit {

// Copies between `local` and `far` until both directions have ended, passing
// each end of stream on as a half-close, with back-pressure both ways: what
// the transport's pump does with a channel. The preface goes to `local` first.
// Ends early when `wake` turns readable, on an error, or when the local socket
// is shut down both ways. Closes both, then calls hooks.done.
void Pump(sysx::UniqueFd local, sysx::UniqueFd far, RelayHooks hooks, int wake);

// A transport whose "SSH server" is this machine: Dial connects by plain TCP,
// Listen listens on 127.0.0.1 at the port asked for. Close breaks it like a
// dropped SSH connection: relays end, listeners fail, dials are refused.
class FakeTransport : public Transport, public Closer {
 public:
  FakeTransport();
  ~FakeTransport() override;

  errs::Result<> Dial(const std::string& network, const std::string& addr, sysx::UniqueFd local,
                      RelayHooks hooks) override;
  errs::Result<std::unique_ptr<Listener>> Listen(const std::string& network, const std::string& addr) override;
  void OnEnd(std::function<void(const errs::Error&)> fn) override;
  void Close() override;

  std::vector<std::string> Dialed() const;
  std::vector<std::string> Listened() const;
  int Closes() const { return closes_.load(); }
  bool Closed() const { return closes_.load() > 0; }

  struct Shared;

 private:
  std::shared_ptr<Shared> sh_;
  std::atomic<int> closes_{0};
};

// A TCP server on loopback that runs `serve` for each connection on a thread of
// its own.
class Server {
 public:
  explicit Server(std::function<void(sysx::UniqueFd)> serve, const std::string& host = "127.0.0.1");
  ~Server();
  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  sysx::UniqueFd listen_;
  sysx::UniqueFd wake_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A destination whose accept queue is full: further connects to it hang
// until the kernel gives up on them, minutes later.
class FullQueue {
 public:
  FullQueue();
  int Port() const;

 private:
  sysx::UniqueFd fd_, queued_;
};

// Servers' behaviours.
void Echo(sysx::UniqueFd c);  // sends back what it reads, half-closes at its end

// A port that was free a moment ago.
int FreePort();
// A blocking connection to host:port; aborts the test on failure.
sysx::UniqueFd Dial(int port, const std::string& host = "127.0.0.1");
// Reads until end of stream (or error).
std::string ReadAll(int fd);
// Reads exactly n bytes, or fewer when the stream ends first.
std::string ReadN(int fd, size_t n);
void WriteAll(int fd, const std::string& data);
// True when the peer has closed: a read gives end of stream or a reset.
bool ClosedByPeer(int fd);

// SOCKS5 exchanges at the byte level, against an echo server at destPort and a
// port where nothing listens: what a client sends (data right behind the
// request included, then its end of stream), all it gets back, and the
// destination that should have been dialled ("" when none).
struct SocksCase {
  std::string name, send, want, dialed;
};
std::vector<SocksCase> SocksCases(int destPort, int refusedPort);
// The payload bytes that the cases relay each way.
inline constexpr int64_t socksCasesPayload = 2 + 4;
// Sends `send` to the front at port, half-closes, and returns all it got.
std::string SocksExchange(int port, const std::string& send);
std::string Bytes(std::initializer_list<int> b);
std::string PortBytes(int port);  // big-endian

// Waits until pred holds (checked every millisecond, for at most 20 s).
bool Eventually(const std::function<bool()>& pred);

}  // namespace tunnel::testkit

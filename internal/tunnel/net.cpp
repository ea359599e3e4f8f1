/*
 * Wraps getaddrinfo and the POSIX socket calls. resolve feeds listenTCP and connectTCP, and each
 * of them tries the resolved addresses in order. Each returns the first socket that works, or else
 * the error of the last address tried. connectTCP waits on a non-blocking connect with poll so
 * that a stop descriptor can cut it short, then switches the socket to blocking mode. readFull and
 * writeAll loop over short transfers and EINTR on such blocking sockets.
 */
#include "tunnel/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "tunnel/tunnel.h"

namespace tunnel::net {

const errs::Error errEOF = errs::Error::Sentinel("EOF");
const errs::Error errUnexpectedEOF = errs::Error::Sentinel("unexpected EOF");
const errs::Error errStopped = errs::Error::Sentinel("stopped");

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

errs::Result<AddrInfoPtr> resolve(const std::string& host, int64_t port, bool passive) {
  // The range is checked here because the port reaches getaddrinfo as text with AI_NUMERICSERV,
  // which allows no service-name lookup.
  if (port < 0 || port > 65535) return errs::Fail(errs::Errorf("invalid port {}", port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // An empty host becomes null. With AI_PASSIVE that yields the wildcard addresses; without it,
  // the loopback addresses.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // With EAI_SYSTEM the actual reason is in errno rather than in gai_strerror.
    std::string what = rc == EAI_SYSTEM ? errs::Error::FromErrno(errno, "").Text() : gai_strerror(rc);
    return errs::Fail(errs::Errorf("lookup {}: {}", host, what));
  }
  return AddrInfoPtr(res);
}

bool isLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::string addrText(const sockaddr* sa) {
  // The buffer starts as "?", so an unknown family is printed as "?". INET6_ADDRSTRLEN is large
  // enough for both families.
  char buf[INET6_ADDRSTRLEN] = "?";
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

}  // namespace

errs::Result<sysx::UniqueFd> listenTCP(const std::string& host, int64_t port, bool loopbackOnly) {
  auto addrs = resolve(host, port, true);
  if (!addrs) return errs::Fail(addrs.error());
  std::optional<errs::Error> last;
  for (addrinfo* a = addrs->get(); a != nullptr; a = a->ai_next) {
    // A non-loopback address is skipped with its error kept, so that a later loopback address can
    // still be used. If none is found, that refusal is what is returned.
    if (loopbackOnly && !isLoopback(a->ai_addr)) {
      last = errs::Errorf("{}: {}", addrText(a->ai_addr), errNotLoopback);
      continue;
    }
    sysx::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) {
      last = errs::Error::FromErrno(errno, "socket");
      continue;
    }
    int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
      last = errs::Error::FromErrno(errno, "bind", joinHostPort(addrText(a->ai_addr), port));
      continue;
    }
    if (::listen(fd.Get(), SOMAXCONN) != 0) {
      last = errs::Error::FromErrno(errno, "listen", joinHostPort(addrText(a->ai_addr), port));
      continue;
    }
    return fd;
  }
  // The fallback text applies only when resolution produced no address at all.
  return errs::Fail(last.value_or(errs::Error("no address to listen on")));
}

errs::Result<sysx::UniqueFd> connectTCP(const std::string& host, int64_t port, int stopFd) {
  auto addrs = resolve(host, port, false);
  if (!addrs) return errs::Fail(addrs.error());
  std::optional<errs::Error> last;
  for (addrinfo* a = addrs->get(); a != nullptr; a = a->ai_next) {
    sysx::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) {
      last = errs::Error::FromErrno(errno, "socket");
      continue;
    }
    std::string where = joinHostPort(addrText(a->ai_addr), port);
    if (::connect(fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
      // EINPROGRESS means the non-blocking connect is still under way. Any other error moves on to
      // the next address.
      if (errno != EINPROGRESS) {
        last = errs::Error::FromErrno(errno, "dial tcp", where);
        continue;
      }
      pollfd p[2] = {{fd.Get(), POLLOUT, 0}, {stopFd, POLLIN, 0}};
      for (;;) {
        // With a negative stopFd only the socket is polled. There is no timeout.
        int n = ::poll(p, stopFd >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        // A poll failure ends the whole connect instead of trying the next address.
        if (n < 0) return errs::Fail(errs::Error::FromErrno(errno, "poll"));
        break;
      }
      // The stop is checked before the connect result, so a stop wins even when the connect
      // finished at the same moment.
      if (stopFd >= 0 && (p[1].revents & POLLIN)) return errs::Fail(errStopped);
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = errs::Error::FromErrno(soerr, "dial tcp", where);
        continue;
      }
    }
    // The socket goes back to blocking mode for readFull and writeAll. TCP_NODELAY keeps small
    // writes from being held back by Nagle's algorithm.
    int flags = ::fcntl(fd.Get(), F_GETFL);
    ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return errs::Fail(last.value_or(errs::Error("no address to connect to")));
}

errs::Result<> readFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errs::Fail(errs::Error::FromErrno(errno, "read"));
    // End of stream before any byte means a clean end; after some bytes it means the data was cut
    // short.
    if (r == 0) return errs::Fail(got == 0 ? errEOF : errUnexpectedEOF);
    got += static_cast<size_t>(r);
  }
  return {};
}

errs::Result<> writeAll(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t r = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errs::Fail(errs::Error::FromErrno(errno, "write"));
    done += static_cast<size_t>(r);
  }
  return {};
}

int localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Returns -1 both when getsockname fails and for a family other than IPv4 or IPv6.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

}  // namespace tunnel::net

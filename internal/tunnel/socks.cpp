/*
 * Runs the server side of a SOCKS5 exchange on a blocking client socket, reading exact sizes: the
 * greeting, the method list, the request, then the address and port. It always selects no
 * authentication, and it answers any command other than CONNECT, or an unknown address type, with
 * the matching reply code. The destination goes to Transport::Dial together with the client
 * socket. The success reply rides as the relay preface, so it reaches the client before any bytes
 * from the destination. A duplicate of the client descriptor is kept so that a refusal can still
 * be written if the dial fails.
 */
#include "tunnel/socks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tunnel/net.h"
#include "tunnel/tunnel.h"

namespace tunnel {

const errs::Error errMalformed = errs::Error::Sentinel("socks: malformed request");

std::string socksReplyBytes(uint8_t code) {
  return std::string{'\x05', static_cast<char>(code), '\x00', '\x01', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00'};
}

errs::Result<> socksReply(int client, uint8_t code) {
  std::string r = socksReplyBytes(code);
  return net::writeAll(client, r.data(), r.size());
}

namespace {

// Reads the destination address for the address type; nullopt for a type that
// is not supported.
errs::Result<std::optional<std::string>> readHost(int fd, uint8_t atyp) {
  switch (atyp) {
    case 1: {
      in_addr a;
      if (auto r = net::readFull(fd, &a, 4); !r) return errs::Fail(r.error());
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a, buf, sizeof buf);
      return std::string(buf);
    }
    case 3: {
      uint8_t len;
      if (auto r = net::readFull(fd, &len, 1); !r) return errs::Fail(r.error());
      // The length byte limits names to 255 bytes. A zero length gives an empty host, which is
      // passed on rather than rejected.
      std::string name(len, '\0');
      if (len > 0)
        if (auto r = net::readFull(fd, name.data(), len); !r) return errs::Fail(r.error());
      return name;
    }
    case 4: {
      in6_addr a;
      if (auto r = net::readFull(fd, &a, 16); !r) return errs::Fail(r.error());
      char buf[INET6_ADDRSTRLEN];
      if (IN6_IS_ADDR_V4MAPPED(&a)) {
        // A mapped address is written as plain dotted IPv4, taken from its last four bytes.
        inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof buf);
        return std::string(buf);
      }
      // The C library writes the deprecated IPv4-compatible form (::a.b.c.d)
      // with a dotted tail; RFC 5952 keeps that for IPv4-mapped addresses.
      static constexpr unsigned char zeros[12] = {};
      // The IPv4-compatible case is twelve zero bytes with byte 12 or 13 nonzero. For example,
      // bytes 1,2,3,4 give "::102:304". When bytes 12 and 13 are both zero, as in ::1, inet_ntop's
      // own form is used.
      if (std::memcmp(a.s6_addr, zeros, 12) == 0 && (a.s6_addr[12] | a.s6_addr[13]) != 0)
        return fmt::format("::{:x}:{:x}", (a.s6_addr[12] << 8) | a.s6_addr[13], (a.s6_addr[14] << 8) | a.s6_addr[15]);
      inet_ntop(AF_INET6, &a, buf, sizeof buf);
      return std::string(buf);
    }
    default:
      return std::optional<std::string>();
  }
}

}  // namespace

errs::Result<> socksHandshake(sysx::UniqueFd client, Transport& transport, RelayHooks hooks) {
  const int fd = client.Get();
  uint8_t greeting[2];
  if (auto r = net::readFull(fd, greeting, 2); !r) return r;
  if (greeting[0] != 5) return errs::Fail(errs::Errorf("socks: version {} not supported", greeting[0]));
  // A one-byte count never exceeds 255. The list is read only to consume it; its contents are not
  // looked at.
  uint8_t methods[255];
  if (greeting[1] > 0)
    if (auto r = net::readFull(fd, methods, greeting[1]); !r) return r;
  // No authentication is chosen whatever was offered, even when the client offered no methods.
  const uint8_t choice[2] = {5, 0};
  if (auto r = net::writeAll(fd, choice, 2); !r) return r;

  uint8_t req[4];  // VER CMD RSV ATYP
  if (auto r = net::readFull(fd, req, 4); !r) return r;
  // Any command other than CONNECT gets a reply before the failure is returned.
  if (req[1] != 1) {
    (void)socksReply(fd, socksCommandNotSupported);
    return errs::Fail(errs::Errorf("socks: command {} not supported", req[1]));
  }
  auto host = readHost(fd, req[3]);
  if (!host) return errs::Fail(host.error());
  if (!*host) {
    (void)socksReply(fd, socksAddressNotSupported);
    return errs::Fail(errMalformed);
  }
  uint8_t port[2];
  if (auto r = net::readFull(fd, port, 2); !r) return r;
  // The port is big-endian; for example, bytes 0x00 0x50 give 80.
  std::string dest = joinHostPort(**host, (port[0] << 8) | port[1]);

  // The transport takes the client over whatever happens; a second descriptor
  // of the same socket carries the refusal when the channel does not open.
  sysx::UniqueFd keep(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!keep) return errs::Fail(errs::Error::FromErrno(errno, "dup"));
  hooks.preface = socksReplyBytes(socksSucceeded);
  auto dialed = transport.Dial("tcp", dest, std::move(client), std::move(hooks));
  if (!dialed) {
    (void)socksReply(keep.Get(), socksRefused);
    return errs::Fail(dialed.error());
  }
  return {};
}

}  // namespace tunnel

// The server side of a SOCKS5 exchange (RFC 1928): no authentication, CONNECT
// only. The destination is opened through the transport.
#pragma once

#include <cstdint>

#include "errs/error.h"
#include "sysx/fd.h"
#include "tunnel/transport.h"

namespace tunnel {

// "socks: malformed request": an address type other than 1, 3 or 4.
extern const errs::Error errMalformed;

// Reply codes.
inline constexpr uint8_t socksSucceeded = 0x00;
inline constexpr uint8_t socksRefused = 0x05;
inline constexpr uint8_t socksCommandNotSupported = 0x07;
inline constexpr uint8_t socksAddressNotSupported = 0x08;

// The ten bytes of a reply: version 5, the code, and the bound address 0.0.0.0:0.
std::string socksReplyBytes(uint8_t code);

// Writes one reply on the client connection.
errs::Result<> socksReply(int client, uint8_t code);

// Runs the exchange on the client connection (a blocking socket) and, once a
// destination has been named, dials it through the transport with the client
// handed over and `hooks` for the relay; the success reply goes out as the
// relay's preface. On success the relay runs on; on a failure the client has
// had the reply that the failure calls for and is closed.
//
// The exchange reads exactly the bytes it needs, so data that a client sends
// right behind its request stays in the socket for the relay.
errs::Result<> socksHandshake(sysx::UniqueFd client, Transport& transport, RelayHooks hooks);

}  // namespace tunnel

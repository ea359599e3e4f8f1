// A serial port opened raw at 8N1: the chosen baud rate (any rate the
// driver takes, not only the standard ones), 8 data bits, no parity, one
// stop bit, no flow control, no echo and no translation of any byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "errs/error.h"
#include "sysx/proc.h"

namespace sysx {

class SerialPort {
 public:
  // Opens the device at path for exclusive use. Fails with the failing
  // step's text: "open <path>: <reason>", "configure <path>: <reason>", or
  // "invalid baud rate <n>" for a rate of 0 or less.
  static errs::Result<std::unique_ptr<SerialPort>> Open(const std::string& path, int64_t baud);
  ~SerialPort() = default;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // What the device sent (at least one byte; waits for it). Fails with
  // errEndOfInput once the device is gone (unplugged, hung up), or with
  // errInterrupted after Interrupt().
  errs::Result<std::size_t> Read(std::span<char> buf) { return io_.Read(buf); }
  // Sends bytes whole.
  errs::Result<> Write(std::string_view bytes) { return io_.Write(bytes); }
  // Sends as much as fits now, without waiting (see InterruptibleFd).
  errs::Result<std::size_t> TryWrite(std::string_view bytes) { return io_.TryWrite(bytes); }
  // Wakes a read or write that waits; both fail from then on. Any thread.
  void Interrupt() { io_.Interrupt(); }
  // Closes the port. Only once no other thread reads or writes it.
  void Close() {
    io_.Interrupt();
    io_.Close();
  }

 private:
  SerialPort() = default;
  InterruptibleFd io_;
};

}  // namespace sysx

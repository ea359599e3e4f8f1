// The line is set with the termios2 ioctls, which take any baud rate
// (BOTHER); their kernel header cannot be mixed with <termios.h>, so this file
// uses neither <termios.h> nor anything that includes it.
#include "sysx/serial.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace sysx {

namespace {

// The line's speed code: the standard one for a standard rate (what programs
// reading the line through the old interface understand), else BOTHER with
// the rate given as a number.
tcflag_t speedCode(int64_t baud) {
  static constexpr struct {
    int64_t rate;
    tcflag_t code;
  } standard[] = {
      {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
      {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
      {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
      {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
      {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
      {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  for (const auto& s : standard)
    if (s.rate == baud) return s.code;
  return BOTHER;
}

}  // namespace

errs::Result<std::unique_ptr<SerialPort>> SerialPort::Open(const std::string& path, int64_t baud) {
  if (baud <= 0 || baud > UINT32_MAX) return errs::Fail(errs::Error(fmt::format("invalid baud rate {}", baud)));
  // Non-blocking, so that a modem line that waits for carrier never holds
  // the open; the reads and writes wait in poll.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errs::Fail(errs::Error::FromErrno(errno, "open", path));
  auto failed = [&](int err) { return errs::Fail(errs::Error::FromErrno(err, "configure", path)); };

  termios2 tio{};
  if (::ioctl(fd.Get(), TCGETS2, &tio) != 0) return failed(errno);
  if (::ioctl(fd.Get(), TIOCEXCL) != 0) return failed(errno);
  // Raw: no input or output processing, no echo, no signals from bytes.
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                        IXANY | INPCK | IUCLC | IMAXBEL);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  // 8N1, receiver on, modem control lines ignored, no hardware flow control,
  // the same rate both ways.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  tcflag_t speed = speedCode(baud);
  tio.c_cflag |= CS8 | CREAD | CLOCAL | speed | (speed << IBSHIFT);
  tio.c_ispeed = static_cast<speed_t>(baud);
  tio.c_ospeed = static_cast<speed_t>(baud);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::ioctl(fd.Get(), TCSETS2, &tio) != 0) return failed(errno);
  ::ioctl(fd.Get(), TCFLSH, TCIOFLUSH);  // nothing left over from before the open

  auto io = InterruptibleFd::Make(std::move(fd));
  if (!io) return errs::Fail(io.error());
  std::unique_ptr<SerialPort> port(new SerialPort());
  port->io_ = std::move(*io);
  return port;
}

}  // namespace sysx

// Serial ports against socat PTY pairs: the two ends stand in for the adapter
// and the device on the other end of its cable.
#include "sysx/serial.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "support/sshd.h"

namespace sysx {
namespace {

using namespace std::chrono_literals;

// Every byte value both ways, unchanged: no line-end translation, no flow
// control characters eaten, no echo.
TEST(SerialPort, BytesPassRawBothWaysAtAnyRate) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (int64_t baud : {9600, 115200, 250000}) {
    testsupport::SocatPair pair;
    auto a = SerialPort::Open(pair.A(), baud);
    ASSERT_TRUE(a) << a.error().Text();
    auto b = SerialPort::Open(pair.B(), baud);
    ASSERT_TRUE(b) << b.error().Text();
    ASSERT_TRUE((*a)->Write(all));
    EXPECT_EQ(testsupport::ReadExactly(**b, all.size()), all) << baud;
    ASSERT_TRUE((*b)->Write("\r\n\x03\x11\x13"));
    EXPECT_EQ(testsupport::ReadExactly(**a, 5), "\r\n\x03\x11\x13") << baud;
  }
}

TEST(SerialPort, LineIsEightNoneOneRaw) {
  testsupport::SocatPair pair;
  auto port = SerialPort::Open(pair.A(), 9600);
  ASSERT_TRUE(port) << port.error().Text();
  // A second look at the line through an ordinary descriptor.
  int fd = ::open(pair.A().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  ::close(fd);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
}

TEST(SerialPort, FailuresSayWhatWentWrong) {
  auto missing = SerialPort::Open("/dev/no-such-adapter", 9600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open /dev/no-such-adapter: no such file or directory");
  auto notTty = SerialPort::Open("/dev/null", 9600);
  ASSERT_FALSE(notTty);
  EXPECT_EQ(notTty.error().Text(), "configure /dev/null: inappropriate ioctl for device");
  testsupport::SocatPair pair;
  auto negative = SerialPort::Open(pair.A(), -5);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Text(), "invalid baud rate -5");
}

// A read waiting for the device ends when the device goes away, or when
// another thread interrupts it.
TEST(SerialPort, BlockedReadEnds) {
  struct Case {
    const char* how;
    bool unplug;
    const errs::Error& error;
  } cases[] = {{"device gone", true, errEndOfInput}, {"interrupted", false, errInterrupted}};
  for (const auto& c : cases) {
    testsupport::SocatPair pair;
    auto port = SerialPort::Open(pair.A(), 115200);
    ASSERT_TRUE(port) << port.error().Text();
    auto reader = std::async(std::launch::async, [&] {
      char buf[64];
      return (*port)->Read(buf);
    });
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout) << c.how;
    if (c.unplug)
      pair.Stop();
    else
      (*port)->Interrupt();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << c.how;
    auto got = reader.get();
    ASSERT_FALSE(got) << c.how;
    EXPECT_TRUE(errs::Is(got.error(), c.error)) << c.how << ": " << got.error().Text();
    (*port)->Close();
  }
}

}  // namespace
}  // namespace sysx

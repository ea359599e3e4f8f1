// Serial tabs of the running program against socat PTY pairs: the program
// opens one end as the adapter, the test plays the device on the other.
#include <gtest/gtest.h>

#include "sysx/serial.h"
#include "terminals/helpers.h"

namespace termtest {
namespace {

using testsupport::Program;

// Wraps text in an ANSI 256-colour foreground escape and the reset, then ends it with CRLF, so
// expected notices compare byte for byte with what the program sends.
std::string grey(const std::string& text) { return "\x1b[38;5;243m" + text + "\x1b[0m\r\n"; }
// Expected once the device end disappears: a bare CRLF comes before the grey text, so the notice
// starts on a line of its own.
const std::string portClosed = "\r\n" + grey("\u2014 port closed \u2014");
// One more CRLF follows the grey line, so the hint ends with a blank line; the shutdown test
// spells out these same bytes.
const std::string nothingYet = grey("Nothing may appear until the device sends something \u2014 press enter.") + "\r\n";

TEST(SerialTerminal, BytesPassUnchangedBothWays) {
  testsupport::TempDir home("serial-relay");
  Program p(QUILLOT_APP, home.Path());
  testsupport::SocatPair pair;
  // The test opens socat's other end itself, so it can write as the device and read what the
  // program sends.
  auto device = sysx::SerialPort::Open(pair.B(), 9600);
  ASSERT_TRUE(device) << device.error().Text();

  TermClient t(p, "/api/serial?port=" + pair.A() + "&baud=9600&tab=s1");
  auto notices = "\x1b[38;5;75mOpen " + pair.A() + " at 9600 baud, 8N1.\x1b[0m\r\n";
  t.WaitFor(nothingYet);
  // Exactly two binary messages arrive before any device output, the open notice and the hint, so
  // anything extra sent before the relay starts fails here.
  auto msgs = t.Binaries();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], notices);
  EXPECT_EQ(msgs[1], nothingYet);

  std::string all;
  // All 256 byte values, NUL, escapes and bytes above 0x7F included, so any translation or
  // filtering by the relay shows as a mismatch.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  ASSERT_TRUE((*device)->Write(all));
  auto out = t.WaitFor(notices + nothingYet + all);
  EXPECT_EQ(out, notices + nothingYet + all);

  // Keystrokes reach the device unchanged; a text message (a resize) is not
  // written to it.
  t.Send(all);
  EXPECT_EQ(testsupport::ReadExactly(**device, all.size()), all);
  // Sent as a text frame; reading "Z" as the very next byte proves the resize JSON never reached
  // the device.
  t.SendText(R"({"rows": 30, "cols": 100})");
  t.Send("Z");
  EXPECT_EQ(testsupport::ReadExactly(**device, 1), "Z");

  auto rows = sessions(p);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["host"], pair.A());  // not under /dev/: the short name is the path
  EXPECT_EQ(rows[0]["address"], pair.A() + " @ 9600");
  EXPECT_EQ(rows[0]["kind"], "serial");
  EXPECT_EQ(rows[0]["tab"], "s1");
  // A serial session has no host record, so the row has no host_id key at all.
  EXPECT_FALSE(rows[0].contains("host_id"));
  t.Close();
  EXPECT_EQ(waitStatus(p, "closed")[0]["status"], "closed");
}

// The device going away is shown; the session lasts until the tab closes.
TEST(SerialTerminal, PortGoneAndDefaultBaud) {
  testsupport::TempDir home("serial-gone");
  Program p(QUILLOT_APP, home.Path());
  // A missing, empty, non-numeric or zero baud each fall back to 115200, as the notice and the
  // session address show for every case.
  for (std::string baud : {"", "&baud=", "&baud=fast", "&baud=0"}) {
    SCOPED_TRACE(baud);
    testsupport::SocatPair pair;
    TermClient t(p, "/api/serial?port=" + pair.A() + baud);
    t.WaitFor(nothingYet);
    EXPECT_EQ(t.Binaries()[0], "\x1b[38;5;75mOpen " + pair.A() + " at 115200 baud, 8N1.\x1b[0m\r\n");
    EXPECT_EQ(sessions(p)[0]["address"], pair.A() + " @ 115200");
    // Stopping socat removes the device: the tab shows the closed notice, yet the session stays
    // connected until the tab itself closes.
    pair.Stop();
    t.WaitFor(portClosed);
    EXPECT_EQ(t.Binaries().back(), portClosed);
    EXPECT_EQ(sessions(p)[0]["status"], "connected");
    t.Close();
    EXPECT_EQ(waitStatus(p, "closed")[0]["status"], "closed");
  }
}

TEST(SerialTerminal, FailuresBeforeTheOpen) {
  testsupport::TempDir home("serial-fail");
  Program p(QUILLOT_APP, home.Path());
  // Each case fails before a port is open, so the connection ends with exactly one red notice and
  // leaves no session. /dev/null opens but cannot be configured as a terminal, so its error names
  // the configure step rather than the open.
  struct Case {
    std::string query, notice;
  } cases[] = {
      {"", "\r\n\x1b[31mNo serial port given.\x1b[0m\r\n"},
      {"?port=&baud=9600", "\r\n\x1b[31mNo serial port given.\x1b[0m\r\n"},
      {"?port=/dev/no-such-adapter", "\r\n\x1b[31mopen /dev/no-such-adapter: no such file or directory\x1b[0m\r\n\r\n" +
                                         grey("Is the adapter plugged in, and is another program holding the port?")},
      {"?port=/dev/null&baud=9600", "\r\n\x1b[31mconfigure /dev/null: inappropriate ioctl for device\x1b[0m\r\n\r\n" +
                                        grey("Is the adapter plugged in, and is another program holding the port?")},
  };
  for (const auto& c : cases) {
    TermClient t(p, "/api/serial" + c.query);
    EXPECT_TRUE(t.WaitEnded()) << c.query;
    EXPECT_EQ(t.Binaries(), std::vector<std::string>{c.notice}) << c.query;
  }
  // None of the failed attempts left a row in the session log.
  EXPECT_EQ(sessions(p), json::array());
}

TEST(SerialPorts, ListsTheBaudRatesAndPorts) {
  testsupport::TempDir home("serial-list");
  Program p(QUILLOT_APP, home.Path());
  auto r = p.Call("GET", "/api/serial-ports");
  ASSERT_EQ(r.code, 200) << r.body;
  auto body = json::parse(r.body);
  ASSERT_EQ(body.size(), 2u);
  // Parsing loses key order, so the raw text checks that bauds is the first key and that 115200
  // and 9600 lead the list.
  EXPECT_TRUE(r.body.starts_with(R"({"bauds":[115200,9600,)")) << r.body;
  EXPECT_EQ(body["bauds"], json::parse("[115200, 9600, 57600, 38400, 19200, 4800, 230400, 460800, 921600]"));
  ASSERT_TRUE(body["ports"].is_array());
  // The machine may have no ports, so this loop can run zero times; when it runs, paths under
  // /dev/tty. must be left out and each entry must carry name and usb.
  for (const auto& port : body["ports"]) {
    EXPECT_FALSE(port["path"].get<std::string>().starts_with("/dev/tty.")) << port;
    EXPECT_TRUE(port.contains("name") && port.contains("usb")) << port;
  }
}

}  // namespace
}  // namespace termtest

// The serial-port listing rules over a table of ports as the library might
// report them: what is skipped, short names, order and members.
#include <gtest/gtest.h>

#include "gui/serial.h"

namespace gui {
namespace {

TEST(SerialPorts, ShortNames) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/dev/cu.usbserial-A10", "usbserial-A10"},
      {"/dev/ttyUSB0", "ttyUSB0"},
      {"/dev/tty.usbserial-A10", "tty.usbserial-A10"},
      {"cu.x", "x"},
      {"/dev/serial/by-id/usb-FTDI", "serial/by-id/usb-FTDI"},
      {"COM3", "COM3"},
      {"/dev/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shortPortName(c.path), c.name) << c.path;
}

TEST(SerialPorts, ListingRules) {
  std::vector<PortInfo> ports = {
      {"/dev/ttyS0", false, "ignored", "1111", "2222"},  // not USB: no details
      {"/dev/tty.usbserial-B", true, "FT232R", "0403", "6001"},
      {"/dev/cu.usbserial-B", true, "FT232R", "0403", "6001"},
      {"/dev/ttyACM0", true, "Pico", "2E8A", "000A"},
      {"/dev/cu.Bluetooth", false, "", "", ""},
      {"/dev/ttyUSB0", true, "", "", ""},
      {"/dev/ttyAMA0", false, "", "", ""},
      {"/dev/cu.usbserial-a", true, "CP2102", "10C4", "EA60"},
  };
  auto rows = serialPortRows(ports);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  // USB first, then the rest; each by name, byte by byte (upper case first).
  EXPECT_EQ(names, (std::vector<std::string>{"ttyACM0", "ttyUSB0", "usbserial-B", "usbserial-a", "Bluetooth",
                                             "ttyAMA0", "ttyS0"}));
  EXPECT_EQ(toJSON(rows[0]).dump(),
            R"({"path":"/dev/ttyACM0","name":"ttyACM0","product":"Pico","vid":"2E8A","pid":"000A","usb":true})");
  EXPECT_EQ(toJSON(rows[1]).dump(), R"({"path":"/dev/ttyUSB0","name":"ttyUSB0","usb":true})");
  EXPECT_EQ(toJSON(rows[6]).dump(), R"({"path":"/dev/ttyS0","name":"ttyS0","usb":false})");
  EXPECT_TRUE(serialPortRows({}).empty());
}

}  // namespace
}  // namespace gui

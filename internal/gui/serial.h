// Serial ports: the listing the page chooses from (serial_term.cpp).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"
#include "gui/app/json.h"

namespace gui {

// One listed port as the page gets it.
struct serialPort {
  std::string path;     // the device path
  std::string name;     // shortPortName(path)
  std::string product;  // USB ports only: the product name
  std::string vid;      // USB ports only: vendor ID, four upper-case hex digits
  std::string pid;      // USB ports only: product ID, the same way
  bool usb = false;

  template <class F>
  void jsonFields(F& f) {
    f("path", path);
    f("name", name);
    f("product", product, omitEmpty);
    f("vid", vid, omitEmpty);
    f("pid", pid, omitEmpty);
    f("usb", usb);
  }
};

// A port as the serial-port library reports it.
struct PortInfo {
  std::string path;
  bool usb = false;
  std::string product, vid, pid;  // read for USB ports only
};

// The baud rates the page offers; the first is also a serial socket's rate
// when it is given none.
inline constexpr std::array<int, 9> serialBauds = {115200, 9600, 57600, 38400, 19200, 4800, 230400, 460800, 921600};

// The path without a leading "/dev/", then without a leading "cu.".
std::string shortPortName(std::string_view path);

// The listing rules: "/dev/tty." ports left out (the callout "/dev/cu." twin
// is the one to open), USB details only for USB ports, USB ports first, each
// group ordered by short name byte by byte (ties keep the library's order).
std::vector<serialPort> serialPortRows(const std::vector<PortInfo>& ports);

// The machine's serial ports, in the library's order.
errs::Result<std::vector<PortInfo>> listSerialPorts();

}  // namespace gui

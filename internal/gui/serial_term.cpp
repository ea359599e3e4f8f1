// "GET /api/serial-ports" (the machine's serial ports) and "GET /api/serial":
// one port opened raw at 8N1 and relayed over a terminal socket.
#include <libserialport.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "gui/app/app.h"
#include "gui/app/json.h"
#include "gui/features.h"
#include "gui/relay.h"
#include "gui/serial.h"
#include "gui/term.h"
#include "gui/transport/jsonio.h"
#include "sysx/serial.h"

namespace gui {

// Strips "/dev/" before "cu.", so "/dev/cu.usbserial-A10" becomes "usbserial-A10", while
// "/dev/tty.usbserial-A10" keeps "tty.usbserial-A10" and "/dev/" alone gives "". The view is a
// local copy, so only the returned string reflects the cuts.
std::string shortPortName(std::string_view path) {
  if (path.starts_with("/dev/")) path.remove_prefix(5);
  if (path.starts_with("cu.")) path.remove_prefix(3);
  return std::string(path);
}

std::vector<serialPort> serialPortRows(const std::vector<PortInfo>& ports) {
  std::vector<serialPort> rows;
  for (const auto& p : ports) {
    // Drops every "/dev/tty." entry. Its "/dev/cu." twin stays if the library listed it.
    if (p.path.starts_with("/dev/tty.")) continue;
    // Aggregate order is path, name, product, vid, pid, usb. The three details start empty, so a
    // non-USB port never carries what the library reported for it.
    serialPort row{p.path, shortPortName(p.path), {}, {}, {}, p.usb};
    if (p.usb) {
      row.product = p.product;
      row.vid = p.vid;
      row.pid = p.pid;
    }
    rows.push_back(std::move(row));
  }
  // stable_sort keeps the library's order for equal names. The comparator puts usb before non-usb
  // and otherwise compares names byte by byte, so "usbserial-B" sorts before "usbserial-a" because
  // 'B' is below 'a'.
  std::ranges::stable_sort(rows, [](const serialPort& a, const serialPort& b) {
    if (a.usb != b.usb) return a.usb;
    return a.name < b.name;  // std::string compares bytes as unsigned char
  });
  return rows;
}

errs::Result<std::vector<PortInfo>> listSerialPorts() {
  sp_port** list = nullptr;
  if (sp_return rc = sp_list_ports(&list); rc != SP_OK) {
    // Only SP_ERR_FAIL has an OS message to fetch. The unique_ptr frees it with
    // sp_free_error_message, and a fixed text stands in when the library returns null.
    if (rc == SP_ERR_FAIL) {
      std::unique_ptr<char, decltype(&sp_free_error_message)> msg(sp_last_error_message(), sp_free_error_message);
      return errs::Fail(errs::Error(msg ? msg.get() : "listing serial ports failed"));
    }
    // Any code other than SP_ERR_MEM is reported as unsupported.
    return errs::Fail(errs::Error(rc == SP_ERR_MEM ? "listing serial ports: out of memory"
                                                   : "listing serial ports is not supported here"));
  }
  // From here the list is freed on every return, including an exception thrown by format or
  // push_back.
  std::unique_ptr<sp_port*, decltype(&sp_free_port_list)> owned(list, sp_free_port_list);
  std::vector<PortInfo> out;
  // The list ends with a null entry.
  for (sp_port** p = list; *p != nullptr; ++p) {
    PortInfo info;
    // A port with no name is kept with an empty path.
    if (const char* name = sp_get_port_name(*p)) info.path = name;
    info.usb = sp_get_port_transport(*p) == SP_TRANSPORT_USB;
    if (info.usb) {
      int vid = 0, pid = 0;
      // IDs are filled only when the lookup succeeds, zero-padded to four upper-case hex digits:
      // vid 10 becomes "000A".
      if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
        info.vid = fmt::format("{:04X}", vid);
        info.pid = fmt::format("{:04X}", pid);
      }
      if (const char* product = sp_get_port_usb_product(*p)) info.product = product;
    }
    out.push_back(std::move(info));
  }
  return out;
}

namespace {

struct portList {
  std::vector<int> bauds;
  std::vector<serialPort> ports;
  template <class F>
  void jsonFields(F& f) {
    f("bauds", bauds);
    f("ports", ports);
  }
};

// A listing failure is answered through writeRefusal. Otherwise the reply is 200 with the bauds in
// serialBauds order and the sorted rows.
void getSerialPorts(Reply& w) {
  auto ports = listSerialPorts();
  if (!ports) return writeRefusal(w, ports.error());
  writeJSON(w, 200, toJSON(portList{{serialBauds.begin(), serialBauds.end()}, serialPortRows(*ports)}));
}

void serialTerminal(App& app, Request& r) {
  std::string path = r.query("port");
  int64_t baud = queryInt(r, "baud");
  // A baud of 0 falls back to serialBauds.front(), 115200.
  if (baud == 0) baud = serialBauds.front();
  std::string tab = r.query("tab");
  auto term = TermSession::accept(app, r);
  if (!term) return;
  // The missing-port check comes after accept, so the notice reaches the page through the terminal
  // socket rather than as an HTTP status.
  if (path.empty()) return term->write(notice::failure("No serial port given."));

  // An open failure is shown in the terminal, followed by a hint.
  auto port = sysx::SerialPort::Open(path, baud);
  if (!port)
    return term->write(notice::failure(port.error().Text()) + "\r\n" +
                       notice::status("Is the adapter plugged in, and is another program holding the port?"));

  std::string name = shortPortName(path);
  // A serial line has no window size: text messages are ignored.
  LocalDevice<sysx::SerialPort> dev(**port, 8192, {notice::ended("\u2014 port closed \u2014")});
  term->open(app, {name, fmt::format("{} @ {}", path, baud), "serial", tab, ""});
  term->run(dev, {notice::opening(fmt::format("Open {} at {} baud, 8N1.", name, baud)),
                  notice::status("Nothing may appear until the device sends something \u2014 press enter.") + "\r\n"});
}

}  // namespace

void registerSerialPortsRoute(Routes& routes, App&) {
  routes.handle("GET /api/serial-ports", [](Reply& w, Request&) { getSerialPorts(w); });
}

void registerSerialTerminalRoute(Routes& routes, App& app) {
  // The lambda captures app by reference, so app must outlive the route table.
  routes.handle("GET /api/serial", [&app](Reply&, Request& r) { serialTerminal(app, r); });
}

}  // namespace gui

// The native window under a virtual X server: its title and sizes as the X
// tools report them, a screenshot of the page it shows, and the process
// ending with status 0 when the window is closed through the window-manager
// protocol.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "app/proc.h"
#include "support/sshd.h"

// Xlib last: its macros clash with GoogleTest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apptest::Child;

const std::string app = QUILLOT_APP;

// A virtual X server on a display number of its own choosing. It never
// resets: by default the server resets when its last client leaves (an X
// tool asking about the window before the program has connected), and a
// client connecting meanwhile is dropped.
struct VirtualDisplay {
  std::unique_ptr<Child> server;
  std::string name;  // ":N"

  VirtualDisplay() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    server = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
        Child::Options{.env = apptest::environWith({}), .stdoutFile = "/dev/null", .stderrFile = "/dev/null",
                       .fd3 = fds[1]});
    close(fds[1]);
    auto line = apptest::readLineFd(fds[0], 30s);
    close(fds[0]);
    if (!line) throw std::runtime_error("Xvfb did not report its display");
    name = ":" + *line;
  }
};

std::string xtool(const std::vector<std::string>& argv, const std::string& display) {
  return testsupport::RunProgram(argv, {"DISPLAY=" + display}).output;
}

// The id of the top-level window with that title, as xwininfo lists it.
std::string findWindow(const std::string& display, const std::string& title, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::regex re("(0x[0-9a-f]+) \"" + title + "\"");
  while (std::chrono::steady_clock::now() < deadline) {
    auto tree = xtool({"xwininfo", "-root", "-children"}, display);
    std::smatch m;
    if (std::regex_search(tree, m, re)) return m[1].str();
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

// The output of an X tool once it contains `want`, or its last output when the
// time is up: the window's title is set before GTK maps the window and sets
// its size hints, which a busy machine shows.
std::string xtoolUntil(const std::vector<std::string>& argv, const std::string& display, const std::string& want,
                       std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out = xtool(argv, display);
  while (out.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    out = xtool(argv, display);
  }
  return out;
}

// Distinct colours of the window's pixels; writes the picture as a PPM.
std::size_t screenshot(Display* dpy, Window win, const fs::path& out) {
  XWindowAttributes attrs{};
  // Reading the pixels of a window that is not shown is an X error.
  if (!XGetWindowAttributes(dpy, win, &attrs) || attrs.map_state != IsViewable) return 0;
  XImage* img = XGetImage(dpy, win, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (img == nullptr) return 0;
  std::set<unsigned long> colours;
  std::ofstream ppm(out, std::ios::binary);
  ppm << "P6\n" << attrs.width << " " << attrs.height << "\n255\n";
  for (int y = 0; y < attrs.height; ++y)
    for (int x = 0; x < attrs.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      colours.insert(p);
      char rgb[3] = {static_cast<char>((p >> 16) & 255), static_cast<char>((p >> 8) & 255),
                     static_cast<char>(p & 255)};
      ppm.write(rgb, 3);
    }
  XDestroyImage(img);
  return colours.size();
}

// Asks the window to close the way a window manager does: WM_DELETE_WINDOW.
void requestClose(Display* dpy, Window win) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = win;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, win, False, NoEventMask, &ev);
  XFlush(dpy);
}

TEST(Window, TitledSizedShowsThePageAndClosesWithStatusZero) {
  VirtualDisplay x;
  testsupport::TempDir home("app-window");
  auto env = apptest::homeEnv(home.Path().string(), {{"DISPLAY", x.name}, {"NO_AT_BRIDGE", "1"}});
  auto log = home.Path() / "app.log";
  Child child({app}, {.env = env, .stdoutFile = (home.Path() / "app.out").string(), .stderrFile = log.string()});

  auto id = findWindow(x.name, "Gavelin", 60s);
  ASSERT_FALSE(id.empty()) << "no window titled Gavelin; the program wrote:\n" << testsupport::ReadFile(log);

  auto info = xtoolUntil({"xwininfo", "-id", id}, x.name, "Map State: IsViewable", 60s);
  EXPECT_NE(info.find("Width: 1180"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 760"), std::string::npos) << info;
  auto props = xtoolUntil({"xprop", "-id", id, "WM_NAME", "_NET_WM_NAME", "WM_NORMAL_HINTS"}, x.name,
                          "program specified minimum size", 60s);
  EXPECT_NE(props.find("WM_NAME(STRING) = \"Gavelin\""), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Gavelin\""), std::string::npos) << props;
  EXPECT_NE(props.find("program specified minimum size: 940 by 560"), std::string::npos) << props;

  Display* dpy = XOpenDisplay(x.name.c_str());
  ASSERT_NE(dpy, nullptr);
  Window win = std::stoul(id, nullptr, 16);
  // The page is drawn once the web view has loaded it from the server: more
  // than a blank surface of one or two colours.
  auto shot = fs::path(QUILLOT_BINARY_DIR) / "tests" / "app" / "window.ppm";
  std::size_t colours = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    colours = screenshot(dpy, win, shot);
    if (colours > 16) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_GT(colours, 16u) << "the page was not drawn; screenshot in " << shot;

  requestClose(dpy, win);
  XCloseDisplay(dpy);
  auto status = child.wait(30s);
  ASSERT_TRUE(status.has_value()) << "the program did not end when its window closed";
  EXPECT_EQ(*status, 0) << testsupport::ReadFile(log);
  EXPECT_EQ(testsupport::ReadFile(home.Path() / "app.out"), "");

  // The web view kept no website data on disk.
  for (const auto& e : fs::recursive_directory_iterator(home.Path())) {
    auto p = e.path().string();
    EXPECT_EQ(p.find("webkitgtk"), std::string::npos) << p;
    EXPECT_EQ(p.find("WebKit"), std::string::npos) << p;
  }
}

}  // namespace

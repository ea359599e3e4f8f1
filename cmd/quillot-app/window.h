// The native window that shows the page.
#pragma once

#include <string>

#include "errs/error.h"

namespace app {

struct WindowSpec {
  std::string title;
  int width = 0, height = 0;        // initial size
  int minWidth = 0, minHeight = 0;  // minimum size
  bool inspector = false;           // the web inspector is offered
};

// Opens one window on the page at url and runs its event loop on the calling
// (main) thread until the user closes the window; returns then, with the
// window destroyed. Navigation away from the url's own origin opens nothing,
// and the web view keeps no website data on disk. Fails when no window can be
// opened (no display, or a build without a window toolkit).
errs::Result<> runWindow(const WindowSpec& spec, const std::string& url);

}  // namespace app

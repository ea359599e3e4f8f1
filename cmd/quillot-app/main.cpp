// Gavelin: the application server on the loopback interface and a native
// window showing its page, or with -serve the server alone.
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <vector>

#include "errs/error.h"
#include "flags.h"
#include "gui/gui.h"
#include "secret/secret.h"
#include "store/store.h"
#include "sysx/files.h"
#include "window.h"

#ifndef QUILLOT_VERSION
#define QUILLOT_VERSION "v0.1.0"
#endif
#ifndef QUILLOT_APP_NAME
#define QUILLOT_APP_NAME "Gavelin"
#endif

namespace {

constexpr const char* version = QUILLOT_VERSION;
constexpr const char* appName = QUILLOT_APP_NAME;

// Ends start-up: "quillot: <text>" and status 1, at once.
[[noreturn]] void fatal(const errs::Error& err) {
  std::fprintf(stderr, "quillot: %s\n", err.Text().c_str());
  std::fflush(stderr);
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // Every request, terminal and connection runs on threads of its own, and
  // glibc gives threads up to eight allocation arenas per core, each keeping
  // the memory freed in it for itself. A few arenas shared by all let a
  // long-running window come back near its idle size once its terminals
  // have closed.
  ::mallopt(M_ARENA_MAX, 4);
#endif
  std::string program = argc > 0 ? argv[0] : "quillot-app";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = app::parseArgs(args);
  if (parsed.kind == app::ParseOutcome::help) {
    std::fputs(app::usage(program).c_str(), stderr);
    return 0;
  }
  if (parsed.kind == app::ParseOutcome::bad) {
    std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), app::usage(program).c_str());
    return 2;
  }
  const auto& opts = parsed.options;
  if (opts.version) {
    std::printf("%s %s\n", appName, version);
    return 0;
  }

  auto vaultPath = store::DefaultPath();
  if (!vaultPath) fatal(vaultPath.error());
  auto secretsPath = secret::DefaultPath();
  if (!secretsPath) fatal(secretsPath.error());
  if (auto made = sysx::MakeFolders(sysx::ParentOf(*vaultPath)); !made) fatal(made.error());

  auto backend = gui::New(*vaultPath, *secretsPath);
  if (!backend) fatal(backend.error());
  // The server lives as long as the process; it is never destroyed.
  gui::Backend* srv = backend->release();
  static std::stop_source lifetime;
  auto url = srv->Start(lifetime.get_token());
  if (!url) fatal(url.error());

  if (opts.serve) {
    std::printf("%s\n", url->c_str());
    std::fflush(stdout);
    for (;;) ::pause();
  }

  app::WindowSpec spec{appName, 1180, 760, 940, 560, app::inspectorOn(std::getenv("QUILLOT_DEBUG"))};
  if (auto shown = app::runWindow(spec, *url); !shown) fatal(shown.error());
  // The window is closed and destroyed: end the server's life and the
  // process at once, without waiting for the server's threads.
  lifetime.request_stop();
  std::fflush(stdout);
  _exit(0);
}

// The application server as one piece: the route table of the program, in
// one place, and the construction of the whole.
#include "gui/features.h"
#include "gui/gui.h"

namespace gui {

namespace {

void wireRoutes(Routes& routes, App& app) {
  // Unguarded, served from memory on the I/O thread.
  routes.handle("GET /", servePageFiles, {.guarded = false, .ownThread = false});
  routes.handle("GET /specs.json", serveCatalogue, {.guarded = false, .ownThread = false});

  // Guarded API routes, in table order.
  registerStateRoutes(routes, app);
  registerHostRoutes(routes, app);
  registerSnippetRoutes(routes, app);
  registerTunnelRoutes(routes, app);
  registerSSHTerminalRoutes(routes, app);
  registerLocalTerminalRoutes(routes, app);
  registerSerialPortsRoute(routes, app);
  registerMoshRoutes(routes, app);
  registerSerialTerminalRoute(routes, app);
  registerSessionRoutes(routes, app);
  registerKnownHostRoutes(routes, app);
  registerThemeRoutes(routes, app);
  registerKeyRoutes(routes, app);
  registerRunRoutes(routes, app);
  registerHistoryRoutes(routes, app);
  registerFileRoutes(routes, app);
  registerImportRoutes(routes, app);
}

}  // namespace

Backend::Backend(std::unique_ptr<App> app, std::unique_ptr<Server> http)
    : app_(std::move(app)), http_(std::move(http)) {
  http_->onShutdown([app = app_.get()] { app->shutdown(); });
}

// The HTTP server goes first: its threads may still be running handlers that
// use the application.
Backend::~Backend() { http_.reset(); }

errs::Result<std::unique_ptr<Backend>> New(const std::string& vaultPath, const std::string& secretsPath) {
  bool locked = false;
  auto loaded = store::Load(vaultPath);
  if (!loaded) {
    if (!errs::Is(loaded.error(), store::ErrEncrypted)) return errs::Fail(loaded.error());
    loaded = store::Empty(vaultPath);
    locked = true;
  }
  auto token = newToken();
  if (!token) return errs::Fail(token.error());
  auto app = std::make_unique<App>(vaultPath, secretsPath, std::move(*loaded), locked);
  auto http = std::make_unique<Server>(std::move(*token));
  wireRoutes(*http, *app);
  return std::make_unique<Backend>(std::move(app), std::move(http));
}

}  // namespace gui

// The route table of the server, in one place.
#include "gui/server.h"

namespace gui {

const Router<Route>& Server::handler() {
  if (routesBuilt_) return routes_;
  routesBuilt_ = true;

  // Unguarded, served from memory on the I/O threads.
  handle("GET /", servePageFiles, {.guarded = false, .ownThread = false});
  handle("GET /specs.json", serveCatalogue, {.guarded = false, .ownThread = false});

  // Guarded API routes: each feature registers its own below, in table order.
  registerSessionRoutes(*this);
  registerHistoryRoutes(*this);

  return routes_;
}

}  // namespace gui

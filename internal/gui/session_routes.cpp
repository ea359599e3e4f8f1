// The session log over HTTP: the sessions and the check of the chain.
#include "gui/app/json.h"
#include "gui/features.h"
#include "gui/transport/jsonio.h"

namespace gui {

void registerSessionRoutes(Routes& routes, App& app) {
  routes.handle("GET /api/sessions", [&app](Reply& w, Request&) {
    json out = json::array();
    for (auto& row : app.sessions().List()) out.push_back(toJSON(row));
    writeJSON(w, 200, out);
  });
  // Answered 200 whether the chain holds or not.
  routes.handle("GET /api/sessions/verify",
                [&app](Reply& w, Request&) { writeJSON(w, 200, toJSON(app.sessions().Verify())); });
}

}  // namespace gui

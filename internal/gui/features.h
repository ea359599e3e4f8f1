// The features of the application server: each registers its routes on the
// route table, over the application state. routes.cpp calls them in the
// order of the route table.
#pragma once

#include "gui/app.h"
#include "gui/http.h"

namespace gui {

// "GET /api/state" and "POST /api/unlock" (state_routes.cpp).
void registerStateRoutes(Routes& routes, App& app);
// "GET /api/sessions" and "GET /api/sessions/verify" (session_routes.cpp).
void registerSessionRoutes(Routes& routes, App& app);
// "GET" and "DELETE /api/known-hosts" (knownhost_routes.cpp).
void registerKnownHostRoutes(Routes& routes, App& app);
// "GET /api/keys", "POST /api/keys" and "POST /api/keys/import" (key_routes.cpp).
void registerKeyRoutes(Routes& routes, App& app);
// "GET", "POST" and "DELETE /api/history" (history_routes.cpp).
void registerHistoryRoutes(Routes& routes, App& app);
// "POST /api/import" (import_routes.cpp).
void registerImportRoutes(Routes& routes, App& app);

}  // namespace gui

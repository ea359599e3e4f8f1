// The features of the application server: each registers its routes on the
// route table, over the application state. routes.cpp calls them in the
// order of the route table.
#pragma once

#include "gui/app.h"
#include "gui/http.h"

namespace gui {

// "GET /api/state" and "POST /api/unlock" (state_routes.cpp).
void registerStateRoutes(Routes& routes, App& app);
// "GET /api/local-terminal" (local_term.cpp).
void registerLocalTerminalRoutes(Routes& routes, App& app);
// "GET /api/serial-ports" (serial_term.cpp).
void registerSerialPortsRoute(Routes& routes, App& app);
// "GET /api/mosh" and "GET /api/mosh/{id}" (mosh_term.cpp).
void registerMoshRoutes(Routes& routes, App& app);
// "GET /api/serial" (serial_term.cpp).
void registerSerialTerminalRoute(Routes& routes, App& app);
// "GET /api/sessions" and "GET /api/sessions/verify" (session_routes.cpp).
void registerSessionRoutes(Routes& routes, App& app);
// "GET", "POST" and "DELETE /api/history" (history_routes.cpp).
void registerHistoryRoutes(Routes& routes, App& app);

}  // namespace gui

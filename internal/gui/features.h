// The features of the application server: each registers its routes on the
// route table, over the application state. routes.cpp calls them in the
// order of the route table.
#pragma once

#include <string>
#include <string_view>

#include "gui/app/app.h"
#include "gui/transport/http.h"
#include "runner/runner.h"
#include "sshx/capped.h"

namespace gui {

// How a feature answers a failure (answers.cpp): the one place where a kind
// of refusal becomes an HTTP status.
unsigned statusOf(Refusal kind);
// Answers {"error": the failure's text} with the status of its kind (500
// for a failure that is no refusal).
void writeRefusal(Reply& w, const errs::Error& err);
// The same for a refusal of that kind with that text.
void writeRefusal(Reply& w, Refusal kind, std::string_view text);
// Answers 200 with the state document's text, or the refusal.
void writeState(Reply& w, const errs::Result<std::string>& state);

// "GET /api/state" and "POST /api/unlock" (state_routes.cpp).
void registerStateRoutes(Routes& routes, App& app);
// "POST /api/hosts", "PUT" and "DELETE /api/hosts/{id}",
// "POST /api/hosts/{id}/password" and "POST /api/groups" (host_routes.cpp).
void registerHostRoutes(Routes& routes, App& app);
// "POST /api/snippets" and "DELETE /api/snippets/{id}" (snippet_routes.cpp).
void registerSnippetRoutes(Routes& routes, App& app);
// "POST /api/tunnels", "DELETE /api/tunnels/{id}" and
// "POST /api/tunnels/{id}/toggle" (tunnel_routes.cpp).
void registerTunnelRoutes(Routes& routes, App& app);
// "GET /api/terminal/{id}": SSH terminal sockets (ssh_terminal.cpp).
void registerSSHTerminalRoutes(Routes& routes, App& app);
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
// "GET" and "DELETE /api/known-hosts" (knownhost_routes.cpp).
void registerKnownHostRoutes(Routes& routes, App& app);
// "POST /api/theme" (theme_routes.cpp).
void registerThemeRoutes(Routes& routes, App& app);
// "GET /api/keys", "POST /api/keys" and "POST /api/keys/import" (key_routes.cpp).
void registerKeyRoutes(Routes& routes, App& app);
// "POST /api/run" (run_routes.cpp).
void registerRunRoutes(Routes& routes, App& app);
// "GET", "POST" and "DELETE /api/history", "GET /api/history/status"
// (history_routes.cpp).
void registerHistoryRoutes(Routes& routes, App& app);
// "GET /api/files/{id}" (file_routes.cpp).
void registerFileRoutes(Routes& routes, App& app);
// "POST /api/import" (import_routes.cpp).
void registerImportRoutes(Routes& routes, App& app);

// The work of a run for one host: its target built under the server mutex,
// then dialled, the command run and the connection closed, all given up when
// ctx ends ("context deadline exceeded", "context canceled"). Of the output,
// what limit says is kept.
runner::Output runOnHost(App& app, const runner::Context& ctx, const std::string& ref, const std::string& command,
                         sshx::OutputLimit limit);
// What a run on that many host entries keeps of each one's output.
sshx::OutputLimit runOutputLimit(size_t hosts);

}  // namespace gui

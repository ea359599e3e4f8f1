// The command history over HTTP: listing, recording and clearing, and what
// became of a history file that could not be read.
#include "gui/app/json.h"
#include "gui/features.h"
#include "gui/transport/jsonio.h"

namespace gui {

namespace {

// The body of "POST /api/history".
struct historyForm {
  std::string command;
  std::string host;
  template <class F>
  void jsonFields(F& f) {
    f("command", command);
    f("host", host);
  }
};

}  // namespace

void registerHistoryRoutes(Routes& routes, App& app) {
  routes.handle("GET /api/history", [&app](Reply& w, Request& r) {
    json out = json::array();
    for (auto& e : app.history().List(r.query("host"), journal::History::listLimit)) out.push_back(toJSON(e));
    writeJSON(w, 200, out);
  });
  // Lines that are not kept are answered like kept ones.
  routes.handle("POST /api/history", [&app](Reply& w, Request& r) {
    historyForm form;
    if (!readJSON(w, r, form)) return;
    app.history().Record(form.command, std::move(form.host));
    w.status(204);
  });
  routes.handle("DELETE /api/history", [&app](Reply& w, Request&) {
    app.history().Clear();
    w.status(204);
  });
  // A history file found unreadable in this run: where it was and, when it
  // could be moved, the name it is kept under; {} when there is none.
  routes.handle("GET /api/history/status", [&app](Reply& w, Request&) {
    json out = json::object();
    if (auto u = app.history().Unreadable()) {
      out["unreadable"] = u->file;
      if (!u->keptAs.empty()) out["set_aside"] = u->keptAs;
    }
    writeJSON(w, 200, out);
  });
}

}  // namespace gui

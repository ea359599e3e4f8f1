// The state document and unlocking over HTTP.
#include "gui/features.h"
#include "gui/transport/jsonio.h"

namespace gui {

namespace {

// The body of "POST /api/unlock".
struct unlockForm {
  std::string passphrase;
  bool remember = false;
  template <class F>
  void jsonFields(F& f) {
    f("passphrase", passphrase);
    f("remember", remember);
  }
};

}  // namespace

void registerStateRoutes(Routes& routes, App& app) {
  // The reply is built, and sent, as it stands while the mutex is held.
  routes.handle("GET /api/state",
                [&app](Reply& w, Request&) { app.hold([&](App::Held& h) { writeJSONText(w, 200, h.stateText()); }); });
  routes.handle("POST /api/unlock", [&app](Reply& w, Request& r) {
    unlockForm form;
    if (!readJSON(w, r, form)) return;
    app.hold([&](App::Held& h) { writeState(w, h.unlock(form.passphrase, form.remember)); });
  });
}

}  // namespace gui

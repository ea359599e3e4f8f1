// The terminal theme the page chose, kept in the vault's UI settings.
#include <string>

#include "gui/features.h"
#include "gui/transport/jsonio.h"

namespace gui {

namespace {

// The body of "POST /api/theme".
struct themeForm {
  std::string theme;
  template <class F>
  void jsonFields(F& f) {
    f("theme", theme);
  }
};

}  // namespace

void registerThemeRoutes(Routes& routes, App& app) {
  // Stored as sent; the page knows its themes. The empty text clears it.
  routes.handle("POST /api/theme", [&app](Reply& w, Request& r) {
    themeForm form;
    if (!readJSON(w, r, form)) return;
    writeState(w, app.edit([&](App::Held& h) -> errs::Result<> {
      h.store().Vault().UI.Theme = form.theme;
      return {};
    }));
  });
}

}  // namespace gui

// Saved command snippets: adding, updating and deleting them.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "gui/app/ids.h"
#include "gui/features.h"
#include "gui/transport/jsonio.h"

namespace gui {

namespace {

// The body of "POST /api/snippets". An absent or null host list stays absent.
struct snippetForm {
  std::string id, name, command;
  std::optional<std::vector<std::string>> hosts;
  template <class F>
  void jsonFields(F& f) {
    f("id", id);
    f("name", name);
    f("command", command);
    f("hosts", hosts);
  }
};

}  // namespace

void registerSnippetRoutes(Routes& routes, App& app) {
  routes.handle("POST /api/snippets", [&app](Reply& w, Request& r) {
    snippetForm form;
    if (!readJSON(w, r, form)) return;
    if (form.name.empty() || form.command.empty())
      return writeRefusal(w, Refusal::invalid, "Name and command are required.");
    writeState(w, app.edit([&](App::Held& h) -> errs::Result<> {
      auto& snippets = h.store().Vault().Snippets;
      if (form.id.empty()) {
        // Appended: the page selects the last snippet after adding one.
        model::Snippet s;
        s.ID = uniqueSnippetID(form.name, snippets);
        s.Name = form.name;
        s.Command = form.command;
        s.Hosts = form.hosts;
        snippets.push_back(std::move(s));
        return {};
      }
      for (auto& s : snippets) {
        if (s.ID != form.id) continue;
        // The ID and the tags stay.
        s.Name = form.name;
        s.Command = form.command;
        s.Hosts = form.hosts;
        return {};
      }
      return refuse(Refusal::notFound, "No such snippet.");
    }));
  });

  // Deleting a snippet that is not there still answers the state. Hosts
  // whose startup snippet it was keep the reference.
  routes.handle("DELETE /api/snippets/{id}", [&app](Reply& w, Request& r) {
    const std::string id = r.pathValue("id");
    writeState(w, app.edit([&](App::Held& h) -> errs::Result<> {
      auto& snippets = h.store().Vault().Snippets;
      if (auto it = std::ranges::find(snippets, id, &model::Snippet::ID); it != snippets.end()) snippets.erase(it);
      return {};
    }));
  });
}

}  // namespace gui

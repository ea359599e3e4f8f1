// How the features answer: a kind of refusal as its HTTP status.
#include "gui/features.h"
#include "gui/transport/jsonio.h"

namespace gui {

// The switch covers every Refusal shown; the trailing 500 answers any value outside them, such as
// one cast from an integer.
unsigned statusOf(Refusal kind) {
  switch (kind) {
    case Refusal::invalid: return 400;
    case Refusal::wrongPassphrase: return 401;
    case Refusal::notFound: return 404;
    case Refusal::conflict: return 409;
    case Refusal::locked: return 428;
    case Refusal::failed: return 500;
    case Refusal::unreachable: return 502;
  }
  return 500;
}

// The error's own text is sent, with its status picked from the Refusal that refusalOf finds in
// it.
void writeRefusal(Reply& w, const errs::Error& err) { writeErr(w, statusOf(refusalOf(err)), err.Text()); }

void writeRefusal(Reply& w, Refusal kind, std::string_view text) { writeErr(w, statusOf(kind), text); }

void writeState(Reply& w, const errs::Result<std::string>& state) {
  // A failed state goes out as a refusal; otherwise the string is sent unchanged as JSON text with
  // status 200.
  if (!state) return writeRefusal(w, state.error());
  writeJSONText(w, 200, *state);
}

}  // namespace gui

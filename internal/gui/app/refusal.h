// How the application refuses a request, in its own terms: each refusal is
// an errs::Error whose identity carries its kind, however often it is
// wrapped on the way up. The feature layer answers each kind with its
// status (features.h); nothing below it knows of HTTP.
#pragma once

#include <expected>
#include <string>

#include "errs/error.h"

namespace gui {

enum class Refusal {
  invalid,          // the request cannot be carried out as it stands
  wrongPassphrase,  // the passphrase does not open what it should
  notFound,         // what the request names is not there
  conflict,         // the name or ID is taken
  locked,           // no master passphrase is at hand to make the secrets file
  failed,           // anything else: a step failed (every error of no kind)
  unreachable,      // a host could not be reached, or refused the connection
};

// A refusal of that kind with the text the user reads.
errs::Error refused(Refusal kind, std::string text);
// The same as the failure of a result.
inline std::unexpected<errs::Error> refuse(Refusal kind, std::string text) {
  return errs::Fail(refused(kind, std::move(text)));
}

// The kind of a failure: failed for one that is no refusal.
Refusal refusalOf(const errs::Error& err);

}  // namespace gui

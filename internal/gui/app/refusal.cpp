/*
 * Maps each Refusal kind to one fixed sentinel error and back. refused wraps the user's text
 * around the kind's sentinel; refusalOf walks the kinds and returns the first whose sentinel
 * errs::Is finds in the error, else failed.
 */
#include "gui/app/refusal.h"

#include <array>

namespace gui {

namespace {

// The order refusalOf tests the kinds in; the first match wins.
constexpr std::array kinds{Refusal::invalid, Refusal::wrongPassphrase, Refusal::notFound, Refusal::conflict,
                           Refusal::locked,  Refusal::failed,          Refusal::unreachable};

// The fixed failure whose identity a refusal of that kind wraps.
const errs::Error& sentinel(Refusal kind) {
  // Function-local statics are built once, so every call returns the same object for a kind and
  // errs::Is compares against one identity.
  static const errs::Error invalid = errs::Error::Sentinel("invalid");
  static const errs::Error wrongPassphrase = errs::Error::Sentinel("wrong passphrase");
  static const errs::Error notFound = errs::Error::Sentinel("not found");
  static const errs::Error conflict = errs::Error::Sentinel("conflict");
  static const errs::Error locked = errs::Error::Sentinel("locked");
  static const errs::Error failed = errs::Error::Sentinel("failed");
  static const errs::Error unreachable = errs::Error::Sentinel("unreachable");
  switch (kind) {
    case Refusal::invalid: return invalid;
    case Refusal::wrongPassphrase: return wrongPassphrase;
    case Refusal::notFound: return notFound;
    case Refusal::conflict: return conflict;
    case Refusal::locked: return locked;
    case Refusal::failed: return failed;
    case Refusal::unreachable: return unreachable;
  }
  // A value outside the enum gets failed's sentinel.
  return failed;
}

}  // namespace

errs::Error refused(Refusal kind, std::string text) { return sentinel(kind).Wrap(std::move(text)); }

// An error that wraps no sentinel, such as one from a library, counts as failed.
Refusal refusalOf(const errs::Error& err) {
  for (auto kind : kinds)
    if (errs::Is(err, sentinel(kind))) return kind;
  return Refusal::failed;
}

}  // namespace gui

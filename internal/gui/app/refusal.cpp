#include "gui/app/refusal.h"

#include <array>
#include <cstddef>

namespace gui {

namespace {

constexpr std::array kinds{Refusal::invalid, Refusal::wrongPassphrase, Refusal::notFound, Refusal::conflict,
                           Refusal::locked,  Refusal::failed,          Refusal::unreachable};

// One fixed failure per kind, in the order of the kinds, whose identity a
// refusal wraps.
const errs::Error& sentinel(Refusal kind) {
  static const std::array<errs::Error, kinds.size()> all{
      errs::Error::Sentinel("invalid"), errs::Error::Sentinel("wrong passphrase"), errs::Error::Sentinel("not found"),
      errs::Error::Sentinel("conflict"), errs::Error::Sentinel("locked"),          errs::Error::Sentinel("failed"),
      errs::Error::Sentinel("unreachable")};
  return all[static_cast<std::size_t>(kind)];
}

}  // namespace

errs::Error refused(Refusal kind, std::string text) { return sentinel(kind).Wrap(std::move(text)); }

Refusal refusalOf(const errs::Error& err) {
  for (auto kind : kinds)
    if (errs::Is(err, sentinel(kind))) return kind;
  return Refusal::failed;
}

}  // namespace gui

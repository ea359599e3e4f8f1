// The hosts of the user's OpenSSH client configuration copied into the
// vault, skipping those it already has.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sshconfig/sshconfig.h"
#include "store/store.h"

namespace gui {

// ~/.ssh/config is read up to this size, and only when it is a regular file.
inline constexpr size_t maxConfigBytes = 1 << 20;

// The text with every character lower-cased as Unicode maps it (bytes that
// are not UTF-8 stay as they are).
std::string lowerText(std::string_view text);

// An alias the import left out because the editor would refuse its ID, and
// the editor's reason.
struct skippedAlias {
  std::string alias;
  std::string reason;
  template <class F>
  void jsonFields(F& f) {
    f("alias", alias);
    f("reason", reason);
  }
  friend bool operator==(const skippedAlias&, const skippedAlias&) = default;
};

// What an import did: the hosts it added, and the aliases it refused.
struct Imported {
  int added = 0;
  std::vector<skippedAlias> skipped;
};

// Adds, in order, each entry whose lower-cased alias finds no host in the
// vault (as an ID, label or address): the host under that ID, its address
// the entry's host name with "%h" made the alias, one SSH endpoint with the
// entry's port, its jump host lower-cased, and, when the entry names a user
// or a key file, an identity of its own ("id_" + ID) that replaces one left
// behind under that ID. An alias whose ID the host editor refuses ("." and
// "..", which no /api/hosts/{id} path can name) is left out with the
// editor's reason.
Imported importHosts(store::Store& vault, const std::vector<sshconfig::Host>& entries);

}  // namespace gui

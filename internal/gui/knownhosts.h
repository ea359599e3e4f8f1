// The user's known_hosts file as the known-hosts view sees it: one row per
// entry line with its key's fingerprint, and the removal of every line of
// one named host. Lines are read as plain text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"

namespace gui {

// One listed line.
struct knownHost {
  std::string host;         // the first field (in its listedName form), or "(hashed)"
  std::string type;         // the second field as written
  std::string fingerprint;  // of the key in the third field; empty when it does not decode
  template <class F>
  void jsonFields(F& f) {
    f("host", host);
    f("type", type);
    f("fingerprint", fingerprint);
  }
};

// The longest line listed; a longer one is passed over.
inline constexpr size_t maxKnownHostsLine = 64 << 10;

// The rows of the file in file order, its lines' fields split as the dial
// splits them; none when it cannot be opened (a regular file only: a FIFO or
// a device in its place lists nothing).
std::vector<knownHost> listKnownHosts(const std::string& path);

// Removes every line whose first field (blanks and tabs separate fields, as
// OpenSSH has it) is host in the form the listing sends it (listedName: the
// field as written when it is UTF-8, exactly that field's $'...' form when
// it is not), under the lock of the dial's known_hosts writer, and answers
// how many lines went. Marker lines and comments are never removed. Every
// other byte stays as it was; the file is replaced through a temporary file
// and keeps its mode, and is written in place only when it is a symbolic
// link (so the link stays); when nothing is removed it is not written at all.
errs::Result<size_t> removeKnownHost(const std::string& path, std::string_view host);

}  // namespace gui

// mosh sessions: whether mosh is installed, and the command line that runs it
// against a saved host (mosh_term.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"
#include "gui/app/json.h"

namespace gui {

// The answer of "GET /api/mosh".
struct moshStatus {
  bool available = false;
  std::string path;     // the program found on PATH
  std::string version;  // the first line of its version output, trimmed
  std::string hint;     // what to do when it is missing

  template <class F>
  void jsonFields(F& f);
};

inline constexpr std::string_view moshHint = "mosh is not installed on this Mac. Install it with:  brew install mosh";

// How long `mosh --version` may take before it is killed.
inline constexpr std::chrono::seconds moshVersionLimit{5};

// How long the client of a mosh tab that has ended is given to end by
// itself before it is killed. Once its terminal has gone, mosh-client tells
// its server to end (the login shell goes with the server) and tries again
// until the server acknowledges, 16 times at most and at most 250 ms apart;
// killed before a try got through, it leaves the server running on the host
// for good. (A server blocked writing pasted input to a shell that reads
// nothing hears none of it until the shell reads again.)
inline constexpr std::chrono::seconds moshShutdownTime{5};

// Looks mosh up on PATH and, when found, runs it with "--version" (within
// moshVersionLimit; a failure or a timeout leaves the version out).
moshStatus findMosh();

// One end of a mosh connection as the vault has it after resolution.
struct MoshHop {
  std::string user;     // effective user name; may be empty
  std::string address;  // as stored
  int64_t port = 0;     // effective port; 0 and 22 are left out
};

// mosh's arguments for a host: "--ssh=" with the ssh command words (each
// quoted for mosh's own word splitting where it needs it), then, with a jump
// host, "--experimental-remote-ip=remote" (mosh cannot learn the remote
// address itself through a jump host), then the destination.
struct MoshCommand {
  std::string destination;        // [user@]address
  std::vector<std::string> words;  // the ssh command words, unquoted
  std::vector<std::string> args;   // mosh's arguments
};

// Builds the command for the host, its expanded private key path (empty: no
// "-i") and its jump host (none: no "-J"; a jump host whose resolution failed
// comes with its address alone). A user name or address that starts with "-"
// or holds a control character is refused with the text to show.
errs::Result<MoshCommand> moshCommand(const MoshHop& host, const std::string& keyPath,
                                      const std::optional<MoshHop>& jump);

// One word as mosh's splitting of "--ssh=" reads it back unchanged: as it is
// when it holds nothing that the splitting treats specially (blanks, quotes,
// backslashes, "$", "`", bytes outside ASCII), else in double quotes with "\""
// and "\\" escaped.
std::string moshWord(std::string_view word);

template <class F>
void moshStatus::jsonFields(F& f) {
  f("available", available);
  f("path", path, omitEmpty);
  f("version", version, omitEmpty);
  f("hint", hint, omitEmpty);
}

}  // namespace gui

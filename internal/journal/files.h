// Line and file helpers shared by the command history and the session log.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errs/error.h"

namespace journal {

// The longest stored line, with its line feed, that reading takes.
inline constexpr size_t maxLine = 1024 * 1024;

// The JSON text of a value as the log and the history store it: compact, with
// invalid UTF-8 replaced rather than refused.
std::string Compact(const nlohmann::ordered_json& j);

// The sealed file's name for a plain path: the extension of the last path
// element (from its last "." on) replaced by ".enc".
std::string sealedPath(const std::string& path);

// The current local time as RFC 3339 text with up to nine fractional digits
// (trailing zeros dropped) and the local UTC offset.
std::string nowRFC3339();

// Whether something is at the path.
bool exists(const std::string& path);

// Removes a file when it is there; the failure of a removal otherwise.
errs::Result<> removeIfThere(const std::string& path);

// How a journal moves from its plain file into its sealed one, the same for
// the history and the session log. `seal` writes the sealed file from what
// the plain one held and reads it back; `keep` stays true when the sealed
// file is the one to use from now on. That holds when a sealed file exists
// already (the plain one is then deleted and its entries are not carried
// over), when there was nothing to move, and once `seal` has succeeded. A
// failed `seal` removes the sealed file and sets `keep` false: the journal
// goes on with its plain file, untouched, and the next unlock tries again.
// Deleting the plain file is the last step; when only that fails, its
// entries are already sealed and the sealed file stays the one in use.
errs::Result<> moveIntoSealed(const std::string& plain, const std::string& sealed, bool somethingToMove,
                              const std::function<errs::Result<>()>& seal, bool& keep);

// Reads a file line by line the way the log is read: a line ends at a line
// feed (a carriage return before it is dropped), a last line without one still
// counts, and a line that with its line feed does not fit in maxLine ends the
// reading with a failure. The callback returns false to stop early.
errs::Result<> forEachLine(int fd, const std::string& path, const std::function<bool(std::string_view)>& fn);

}  // namespace journal

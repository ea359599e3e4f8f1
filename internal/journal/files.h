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

// How a journal moves what its plain file holds into its sealed one, the same
// for the history and the session log. `missing` says whether the plain file
// holds entries that the sealed file (when there is one) lacks; `seal` then
// writes the sealed file anew with what it held and those entries, through a
// temporary file renamed into place, so that a kill at any point leaves the
// old sealed file or the new one, whole. Only once every entry of the plain
// file is in the sealed one is the plain file deleted, as the last step:
// when only that fails, the sealed file stays the one in use. A failed `seal`
// sets `keep` false: the journal goes on with its plain file, untouched, and
// the next unlock tries again.
errs::Result<> moveIntoSealed(const std::string& plain, bool missing, const std::function<errs::Result<>()>& seal,
                              bool& keep);

// The UTC time as the names of files moved aside carry it: four-digit year,
// month, day, "T", hour, minute and second, without separators.
std::string utcStamp();

// Moves a file that cannot be read out of the way, to its name followed by
// ".unreadable-" and the UTC time (and "-2", "-3", ... when that is taken),
// so that nothing is written over it. Returns the new name.
errs::Result<std::string> setAside(const std::string& path);

// Whether what stands at the path is a regular file (not following a link).
bool isRegularFile(const std::string& path);

// Reads a file line by line the way the log is read: a line ends at a line
// feed (a carriage return before it is dropped), a last line without one still
// counts, and a line that with its line feed does not fit in maxLine ends the
// reading with a failure. The callback returns false to stop early.
errs::Result<> forEachLine(int fd, const std::string& path, const std::function<bool(std::string_view)>& fn);

// The same for text in memory.
errs::Result<> forEachLineIn(std::string_view text, const std::function<bool(std::string_view)>& fn);

}  // namespace journal

// The JSON mapping of records under the names the application server uses:
// records list their members in a jsonFields function template
// (jsonx/jsonx.h), toJSON encodes one and fromJSON decodes one. Nothing here
// knows of HTTP; requests and replies in JSON are the transport's
// (gui/transport/jsonio.h).
#pragma once

#include <string>
#include <string_view>

#include "errs/error.h"
#include "jsonx/jsonx.h"

namespace gui {

using json = jsonx::Json;
using jsonx::JsonFields;
using jsonx::Omit;
using jsonx::omitEmpty;

template <class T>
json toJSON(const T& value) {
  return jsonx::ToJSON(value);
}
template <class T>
std::string toJSONText(const T& value) {
  return jsonx::ToJSONText(value);
}
// Decodes a JSON value into target, or fails with the decoder's message.
template <class T>
errs::Result<> fromJSON(const json& value, T& target) {
  return jsonx::DecodeJSON(value, target);
}
inline std::string encodeJSON(const json& value) { return jsonx::EncodeJSON(value); }

// A name read from the disk (a known_hosts entry's host field, a file name
// in ~/.ssh) as a listing sends it. JSON carries only UTF-8, so a
// name that is not UTF-8 is sent in the shell's $'...' quoting: each byte
// that is not part of a UTF-8 character as \xHH (two lower-case hex digits),
// "\" and "'" as \\ and \', everything else as it is. So caf\xE9 (Latin-1)
// is listed as $'caf\xe9', which bash, zsh and ksh read back to those very
// bytes, and which never looks like caf\xE8, nor like a UTF-8 name with
// U+FFFD in it. A UTF-8 name is sent as it is, unless it begins with $'
// itself (it could then pass for another name's quoted form): it is quoted
// too. No two names are listed alike, and a request that names a listed
// entry is matched by comparing this form.
std::string listedName(std::string_view name);

// A path as a listing sends it: each of its elements in its listedName form,
// so that "~/.ssh/$'caf\xe9'" stays a path that the shell reads back to the
// file, and one whose every element is UTF-8 is sent as it is.
std::string listedPath(std::string_view path);

}  // namespace gui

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
inline std::string validUTF8(std::string_view s) { return jsonx::ValidUTF8(s); }

}  // namespace gui

// JSON replies and request bodies of the API handlers.
//
// writeJSON / writeErr answer with a JSON value; readJSON decodes a request
// body into a record and toJSON encodes one. Records list their members in a
// jsonFields function template (jsonx/jsonx.h):
//
//   void postUnlock(Server& s, Reply& w, Request& r) {
//     unlockBody body;
//     if (!gui::readJSON(w, r, body)) return;  // 400 already answered
//     ...
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errs/error.h"
#include "jsonx/jsonx.h"

namespace gui {

using json = jsonx::Json;
using jsonx::JsonFields;
using jsonx::Omit;
using jsonx::omitEmpty;

// The JSON mapping under the names the handlers use.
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
  if (auto err = jsonx::DecodeJSON(value, target)) return errs::Fail(errs::Error(std::move(*err)));
  return {};
}
inline std::string encodeJSON(const json& value) { return jsonx::EncodeJSON(value); }
inline std::string validUTF8(std::string_view s) { return jsonx::ValidUTF8(s); }

class Reply;
class Request;

// Request bodies are limited to 1 MiB.
inline constexpr std::size_t maxBodyBytes = 1 << 20;

// Answers with "Content-Type: application/json", the status and the value
// followed by a line feed.
void writeJSON(Reply& w, unsigned status, const json& value);

// The same for a value already written as JSON text (toJSONText).
void writeJSONText(Reply& w, unsigned status, std::string_view text);

// writeJSON of {"error": message}.
void writeErr(Reply& w, unsigned status, std::string_view message);

namespace detail {

// The body of the request parsed as one JSON value (what follows that value
// is not read), or why it is not one (too large, malformed, ...).
errs::Result<> parseBody(const Request& r, json& out);

}  // namespace detail

// Decodes the request body (at most 1 MiB, one JSON value) into target. On
// failure it has answered 400 with {"error": the decoder's message} and
// returns false: the handler must return at once.
template <class T>
bool readJSON(Reply& w, Request& r, T& target) {
  json value;
  auto decoded = detail::parseBody(r, value);
  if (decoded) decoded = fromJSON(value, target);
  if (!decoded) writeErr(w, 400, decoded.error().Text());
  return decoded.has_value();
}

}  // namespace gui

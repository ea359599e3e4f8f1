// JSON over HTTP for the API handlers: replies written as a JSON value, and
// request bodies decoded into records by the list of their members
// (jsonFields, jsonx/jsonx.h):
//
//   void postUnlock(Reply& w, Request& r) {
//     unlockBody body;
//     if (!gui::readJSON(w, r, body)) return;  // 400 already answered
//     ...
//   }
#pragma once

#include <string>
#include <string_view>

#include "errs/error.h"
#include "gui/transport/http.h"
#include "jsonx/jsonx.h"

namespace gui {

// Answers with "Content-Type: application/json", the status and the value
// followed by a line feed.
void writeJSON(Reply& w, unsigned status, const jsonx::Json& value);

// The same for a value already written as JSON text (jsonx::ToJSONText).
void writeJSONText(Reply& w, unsigned status, std::string_view text);

// writeJSON of {"error": message}.
void writeErr(Reply& w, unsigned status, std::string_view message);

namespace detail {

// The body of the request parsed as one JSON value (what follows that value
// is not read), or why it is not one (too large, malformed, ...).
errs::Result<> parseBody(const Request& r, jsonx::Json& out);

}  // namespace detail

// Decodes the request body (at most maxBodyBytes, one JSON value) into
// target. On failure it has answered 400 with {"error": the decoder's
// message} and returns false: the handler must return at once.
template <class T>
bool readJSON(Reply& w, Request& r, T& target) {
  jsonx::Json value;
  auto decoded = detail::parseBody(r, value);
  if (decoded) decoded = jsonx::DecodeJSON(value, target);
  if (!decoded) writeErr(w, 400, decoded.error().Text());
  return decoded.has_value();
}

}  // namespace gui

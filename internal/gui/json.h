// JSON replies and request bodies of the API handlers.
//
// writeJSON / writeErr answer with a JSON value; readJSON decodes a request
// body into a record and toJSON encodes one. A record lists its members once,
// in a jsonFields function template that serves both ways; a member that is
// left out of the document when empty says so with gui::omitEmpty:
//
//   struct unlockBody {
//     std::string passphrase;
//     bool remember = false;
//     template <class F>
//     void jsonFields(F& f) {
//       f("passphrase", passphrase);
//       f("remember", remember);
//     }
//   };
//
//   void postUnlock(Server& s, Reply& w, Request& r) {
//     unlockBody body;
//     if (!gui::readJSON(w, r, body)) return;  // 400 already answered
//     ...
//   }
//
// Member types: std::string, bool, integers, floating point, std::optional<T>,
// std::vector<T>, std::map<std::string, T>, gui::json (any value, kept as
// sent) and records with their own jsonFields. Encoded, a vector is always an
// array ([] when empty) and an absent optional is null.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "errs/error.h"

namespace gui {

using json = nlohmann::ordered_json;

class Reply;
class Request;

// Request bodies are limited to 1 MiB.
inline constexpr std::size_t maxBodyBytes = 1 << 20;

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string validUTF8(std::string_view s);

// The value as compact JSON with "<", ">", "&", U+2028 and U+2029 escaped
// (\u003c, \u003e, \u0026, \u2028, \u2029) and invalid UTF-8 replaced.
std::string encodeJSON(const json& value);

// Answers with "Content-Type: application/json", the status and the value
// followed by a line feed.
void writeJSON(Reply& w, unsigned status, const json& value);

// The same for a value already written as JSON text (toJSONText).
void writeJSONText(Reply& w, unsigned status, std::string_view text);

// writeJSON of {"error": message}.
void writeErr(Reply& w, unsigned status, std::string_view message);

// How a member is written: always, or only when it is not empty ("", 0,
// false, an empty list or an absent optional).
enum class Omit { never, whenEmpty };
inline constexpr Omit omitEmpty = Omit::whenEmpty;

// Collects the members of one record for decoding. Names are matched against
// the body's members exactly first, then without regard to case.
class JsonFields {
 public:
  template <class T>
  void operator()(std::string_view name, T& field, Omit = Omit::never);

  struct Field {
    std::string name;
    // Decodes one non-null JSON value into the field.
    std::function<errs::Result<>(const json&, const std::string& path)> decode;
  };
  const Field* find(std::string_view name) const;

 private:
  std::vector<Field> fields_;
};

namespace detail {

std::string jsonKind(const json& v);
// A number too large for a double, as the body's parsing keeps it (an
// infinity); refuseOutOfRange finds one anywhere inside a value.
bool outOfRange(const json& v);
errs::Result<> refuseOutOfRange(const json& v, const std::string& path);
std::unexpected<errs::Error> typeError(const json& v, const std::string& path, std::string_view type);
std::string joinPath(const std::string& path, std::string_view name);

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct isMap : std::false_type {};
template <class T, class C, class A>
struct isMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept HasFields = requires(T& t, JsonFields& f) { t.jsonFields(f); };

errs::Result<> decodeRecord(const json& v, const std::string& path, JsonFields& fields);

template <class T>
errs::Result<> decodeValue(const json& v, T& out, const std::string& path) {
  if (v.is_null()) return {};  // null leaves the target unchanged
  if constexpr (std::is_same_v<T, json>) {
    if (auto ok = refuseOutOfRange(v, path); !ok) return ok;
    out = v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return typeError(v, path, "string");
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return typeError(v, path, "bool");
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return typeError(v, path, "integer");
      out = static_cast<T>(n);
    } else if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0) return typeError(v, path, "unsigned integer");
      } else {
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
          return typeError(v, path, "integer");
      }
      out = static_cast<T>(n);
    } else {
      return typeError(v, path, "integer");
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number() || outOfRange(v)) return typeError(v, path, "number");
    out = v.get<T>();
  } else if constexpr (isOptional<T>::value) {
    typename T::value_type inner = out ? *out : typename T::value_type{};
    if (auto ok = decodeValue(v, inner, path); !ok) return ok;
    out = std::move(inner);
  } else if constexpr (isVector<T>::value) {
    if (!v.is_array()) return typeError(v, path, "array");
    T list;
    list.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      typename T::value_type item{};
      if (auto ok = decodeValue(v[i], item, joinPath(path, std::to_string(i))); !ok) return ok;
      list.push_back(std::move(item));
    }
    out = std::move(list);
  } else if constexpr (isMap<T>::value) {
    if (!v.is_object()) return typeError(v, path, "object");
    for (const auto& [key, item] : v.items()) {
      typename T::mapped_type value{};
      if (auto it = out.find(key); it != out.end()) value = it->second;
      // A member's name is body text: a message names the map only.
      if (auto ok = decodeValue(item, value, joinPath(path, "*")); !ok) return ok;
      out[key] = std::move(value);
    }
  } else if constexpr (HasFields<T>) {
    JsonFields fields;
    out.jsonFields(fields);
    return decodeRecord(v, path, fields);
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoding for this member type");
  }
  return {};
}

// The body of the request parsed as one JSON value (what follows that value
// is not read), or why it is not one (too large, malformed, ...).
errs::Result<> parseBody(const Request& r, json& out);

}  // namespace detail

template <class T>
void JsonFields::operator()(std::string_view name, T& field, Omit) {
  fields_.push_back(Field{std::string(name), [&field](const json& v, const std::string& path) {
                            return detail::decodeValue(v, field, path);
                          }});
}

// Decodes a JSON value into target, or fails with the decoder's message.
template <class T>
errs::Result<> fromJSON(const json& value, T& target) {
  return detail::decodeValue(value, target, "");
}

namespace detail {

template <class T>
json encodeValue(const T& v);

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, json>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (isOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

// Writes the members of one record, in the order its jsonFields lists them.
class JsonWriter {
 public:
  template <class T>
  void operator()(std::string_view name, const T& field, Omit omit = Omit::never) {
    if (omit == Omit::whenEmpty && isEmptyValue(field)) return;
    out[std::string(name)] = encodeValue(field);
  }
  json out = json::object();
};

template <class T>
json encodeValue(const T& v) {
  if constexpr (std::is_same_v<T, json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return json(v);
  } else if constexpr (isOptional<T>::value) {
    return v ? encodeValue(*v) : json(nullptr);
  } else if constexpr (isVector<T>::value) {
    json list = json::array();
    for (const auto& item : v) list.push_back(encodeValue(item));
    return list;
  } else if constexpr (isMap<T>::value) {
    json obj = json::object();
    for (const auto& [key, item] : v) obj[key] = encodeValue(item);
    return obj;
  } else if constexpr (HasFields<T>) {
    JsonWriter w;
    // jsonFields names the members by reference for decoding; the writer only
    // reads them.
    const_cast<T&>(v).jsonFields(w);
    return std::move(w.out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON encoding for this member type");
  }
}

// Appends JSON text the way encodeJSON writes it.
void appendString(std::string& out, std::string_view s);
void appendJSON(std::string& out, const json& v);
void appendFloat(std::string& out, double v);
void appendInteger(std::string& out, std::int64_t v);
void appendUnsigned(std::string& out, std::uint64_t v);

template <class T>
void appendValue(std::string& out, const T& v);

// Writes the members of one record as text, in the order its jsonFields
// lists them.
class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out) : out_(out) {}
  template <class T>
  void operator()(std::string_view name, const T& field, Omit omit = Omit::never) {
    if (omit == Omit::whenEmpty && isEmptyValue(field)) return;
    out_ += first_ ? '{' : ',';
    first_ = false;
    appendString(out_, name);
    out_ += ':';
    appendValue(out_, field);
  }
  void finish() { out_ += first_ ? "{}" : "}"; }

 private:
  std::string& out_;
  bool first_ = true;
};

template <class T>
void appendValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, json>) {
    appendJSON(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    appendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    appendInteger(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    appendUnsigned(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    appendFloat(out, static_cast<double>(v));
  } else if constexpr (isOptional<T>::value) {
    if (v)
      appendValue(out, *v);
    else
      out += "null";
  } else if constexpr (isVector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      appendValue(out, v[i]);
    }
    out += ']';
  } else if constexpr (isMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) out += ',';
      first = false;
      appendString(out, key);
      out += ':';
      appendValue(out, item);
    }
    out += '}';
  } else if constexpr (HasFields<T>) {
    JsonTextWriter w(out);
    const_cast<T&>(v).jsonFields(w);
    w.finish();
  } else {
    static_assert(sizeof(T) == 0, "no JSON encoding for this member type");
  }
}

}  // namespace detail

// The record (or any supported value) as JSON.
template <class T>
json toJSON(const T& value) {
  return detail::encodeValue(value);
}

// The record (or any supported value) as JSON text: what encodeJSON(toJSON(
// value)) gives, without building the json value on the way (large replies).
template <class T>
std::string toJSONText(const T& value) {
  std::string out;
  detail::appendValue(out, value);
  return out;
}

// Decodes the request body (at most 1 MiB, one JSON value) into target. On
// failure it has answered 400 with {"error": the decoder's message} and
// returns false: the handler must return at once.
template <class T>
bool readJSON(Reply& w, Request& r, T& target) {
  json value;
  auto decoded = detail::parseBody(r, value);
  if (decoded) decoded = detail::decodeValue(value, target, "");
  if (!decoded) writeErr(w, 400, decoded.error().Text());
  return decoded.has_value();
}

}  // namespace gui

// Records to and from JSON values by a list of their members, and JSON text
// that is safe inside a page.
//
// A record lists its members once, in a jsonFields function template that
// serves both ways; a member that is left out of the document when empty says
// so with jsonx::omitEmpty:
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
//   jsonx::Json j = jsonx::ToJSON(body);  // {"passphrase":"...","remember":false}
//   auto ok = jsonx::DecodeJSON(j, body);  // fails with the decoder's message
//
// Member types: std::string, bool, integers, floating point, std::optional<T>,
// std::vector<T>, std::map<std::string, T>, jsonx::Json (any value, kept as
// sent) and records with their own jsonFields. Encoded, a vector is always an
// array ([] when empty) and an absent optional is null.
//
// Decoding matches a document's member names against the record's exactly
// first, then without regard to case. A record read from a file this program
// wrote itself may ask for exact names only:
//
//   static constexpr bool jsonExactNames = true;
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

namespace jsonx {

using Json = nlohmann::ordered_json;

// How a member is written: always, or only when it is not empty ("", 0,
// false, an empty list or an absent optional).
enum class Omit { never, whenEmpty };
inline constexpr Omit omitEmpty = Omit::whenEmpty;

// Collects the members of one record for decoding. Names are matched against
// the document's members exactly first, then (unless exact is set) without
// regard to case.
class JsonFields {
 public:
  explicit JsonFields(bool exact = false) : exact_(exact) {}

  template <class T>
  void operator()(std::string_view name, T& field, Omit = Omit::never);

  struct Field {
    std::string name;
    // Decodes one non-null JSON value into the field; returns an error text.
    std::function<std::optional<std::string>(const Json&, const std::string& path)> decode;
  };
  const Field* find(std::string_view name) const;

 private:
  bool exact_;
  std::vector<Field> fields_;
};

namespace detail {

std::string jsonKind(const Json& v);
// A number too large for a double, as a request body's parsing keeps it (an
// infinity); refuseOutOfRange finds one anywhere inside a value.
bool outOfRange(const Json& v);
std::optional<std::string> refuseOutOfRange(const Json& v, const std::string& path);
std::string typeError(const Json& v, const std::string& path, std::string_view type);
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

template <class T>
constexpr bool exactNames() {
  if constexpr (requires { T::jsonExactNames; })
    return T::jsonExactNames;
  else
    return false;
}

std::optional<std::string> decodeRecord(const Json& v, const std::string& path, JsonFields& fields);

template <class T>
std::optional<std::string> decodeValue(const Json& v, T& out, const std::string& path) {
  if (v.is_null()) return std::nullopt;  // null leaves the target unchanged
  if constexpr (std::is_same_v<T, Json>) {
    if (auto err = refuseOutOfRange(v, path)) return err;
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
    if (auto err = decodeValue(v, inner, path)) return err;
    out = std::move(inner);
  } else if constexpr (isVector<T>::value) {
    if (!v.is_array()) return typeError(v, path, "array");
    T list;
    list.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      typename T::value_type item{};
      if (auto err = decodeValue(v[i], item, joinPath(path, std::to_string(i)))) return err;
      list.push_back(std::move(item));
    }
    out = std::move(list);
  } else if constexpr (isMap<T>::value) {
    if (!v.is_object()) return typeError(v, path, "object");
    for (const auto& [key, item] : v.items()) {
      typename T::mapped_type value{};
      if (auto it = out.find(key); it != out.end()) value = it->second;
      // A member's name is document text: a message names the map only.
      if (auto err = decodeValue(item, value, joinPath(path, "*"))) return err;
      out[key] = std::move(value);
    }
  } else if constexpr (HasFields<T>) {
    JsonFields fields(exactNames<T>());
    out.jsonFields(fields);
    return decodeRecord(v, path, fields);
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoding for this member type");
  }
  return std::nullopt;
}

}  // namespace detail

template <class T>
void JsonFields::operator()(std::string_view name, T& field, Omit) {
  fields_.push_back(Field{std::string(name), [&field](const Json& v, const std::string& path) {
                            return detail::decodeValue(v, field, path);
                          }});
}

// Decodes a JSON value into target, or fails with the decoder's message.
template <class T>
errs::Result<> DecodeJSON(const Json& value, T& target) {
  if (auto err = detail::decodeValue(value, target, "")) return errs::Fail(errs::Error(std::move(*err)));
  return {};
}

namespace detail {

template <class T>
Json encodeValue(const T& v);

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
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
  Json out = Json::object();
};

template <class T>
Json encodeValue(const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return Json(v);
  } else if constexpr (isOptional<T>::value) {
    return v ? encodeValue(*v) : Json(nullptr);
  } else if constexpr (isVector<T>::value) {
    Json list = Json::array();
    for (const auto& item : v) list.push_back(encodeValue(item));
    return list;
  } else if constexpr (isMap<T>::value) {
    Json obj = Json::object();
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

}  // namespace detail

// The record (or any supported value) as JSON.
template <class T>
Json ToJSON(const T& value) {
  return detail::encodeValue(value);
}

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string ValidUTF8(std::string_view s);

// The value as compact JSON with "<", ">", "&", U+2028 and U+2029 escaped
// (\u003c, \u003e, \u0026, \u2028, \u2029), so that it is safe inside a
// page, and invalid UTF-8 replaced.
std::string EncodeJSON(const Json& value);

namespace detail {

// Appends JSON text the way EncodeJSON writes it.
void appendString(std::string& out, std::string_view s);
void appendJSON(std::string& out, const Json& v);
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
  if constexpr (std::is_same_v<T, Json>) {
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

// The record (or any supported value) as JSON text: what EncodeJSON(ToJSON(
// value)) gives, without building the value on the way (large replies).
template <class T>
std::string ToJSONText(const T& value) {
  std::string out;
  detail::appendValue(out, value);
  return out;
}


}  // namespace jsonx

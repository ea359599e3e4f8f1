/*
 * Converts bytes to and from standard Base64 through libsodium, mapping the Base64 enum to one of
 * two sodium variants. Encoding sizes its buffer with sodium's length function and cuts the
 * trailing NUL. Decoding shares one template for strings and byte vectors, and it fails unless
 * sodium consumes the whole text.
 */
#include "sysx/base64.h"

#include <sodium.h>

#include <cstring>

namespace sysx {

namespace {

// Any value other than padded selects the variant without padding.
int variant(Base64 form) {
  return form == Base64::padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
}

// Decodes into out (resized to the decoded length); false when text is not
// Base64 of that form to its last character.
template <class Buf>
bool decode(std::string_view text, Base64 form, Buf& out) {
  // Enough room for every length: "Zm9vYg" (6 characters) gets 6/4*3+3 = 6 bytes and decodes to 4.
  out.resize(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // Passing no ignore set means no character, white space included, is skipped. Stopping before
  // the end of text counts as a failure even when sodium returns 0.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, variant(form)) != 0 ||
      end != text.data() + text.size()) {
    out.clear();
    return false;
  }
  out.resize(len);
  return true;
}

}  // namespace

std::string ToBase64(std::span<const uint8_t> bin, Base64 form) {
  // The length sodium gives includes a terminating NUL: one byte, padded, gives 5, for "Zg==" and
  // the NUL.
  std::string out(sodium_base64_encoded_len(bin.size(), variant(form)), '\0');
  sodium_bin2base64(out.data(), out.size(), bin.data(), bin.size(), variant(form));
  out.resize(std::strlen(out.c_str()));  // up to the terminating NUL
  return out;
}

std::string ToBase64(std::string_view bin, Base64 form) {
  return ToBase64(std::span(reinterpret_cast<const uint8_t*>(bin.data()), bin.size()), form);
}

std::optional<std::string> FromBase64(std::string_view text, Base64 form) {
  std::string out;
  if (!decode(text, form, out)) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> FromBase64Bytes(std::string_view text, Base64 form) {
  std::vector<uint8_t> out;
  if (!decode(text, form, out)) return std::nullopt;
  return out;
}

}  // namespace sysx

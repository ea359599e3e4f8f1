// Standard Base64 (RFC 4648 alphabet) through libsodium, padded or not.
// Decoding is strict: the whole text must be Base64 of that form, with no
// white space and zero unused bits in the last character.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sysx {

enum class Base64 {
  padded,    // "=" fills the last group to four characters
  unpadded,  // no "=" (SSH fingerprints, age headers)
};

std::string ToBase64(std::span<const uint8_t> bin, Base64 form = Base64::padded);
std::string ToBase64(std::string_view bin, Base64 form = Base64::padded);

// The bytes, or nothing when text is not Base64 of that form.
std::optional<std::string> FromBase64(std::string_view text, Base64 form = Base64::padded);
std::optional<std::vector<uint8_t>> FromBase64Bytes(std::string_view text, Base64 form = Base64::padded);

}  // namespace sysx

#include "sshkey/wire.h"

namespace sshkey {

void WireWriter::u32(uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out_.append(b, 4);
}

void WireWriter::string(std::string_view s) {
  u32(static_cast<uint32_t>(s.size()));
  out_.append(s);
}

void WireWriter::mpint(std::span<const uint8_t> magnitude) {
  while (!magnitude.empty() && magnitude.front() == 0) magnitude = magnitude.subspan(1);
  const bool pad = !magnitude.empty() && (magnitude.front() & 0x80);
  u32(static_cast<uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back('\0');
  out_.append(reinterpret_cast<const char*>(magnitude.data()), magnitude.size());
}

std::optional<uint32_t> WireReader::u32() {
  if (in_.size() < 4) {
    fail();
    return std::nullopt;
  }
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(in_[i])); };
  const uint32_t v = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  in_.remove_prefix(4);
  return v;
}

std::optional<std::string_view> WireReader::string() {
  const auto n = u32();
  if (!n || *n > in_.size()) {
    fail();
    return std::nullopt;
  }
  const std::string_view s = in_.substr(0, *n);
  in_.remove_prefix(*n);
  return s;
}

bool WireReader::expect(std::string_view prefix) {
  if (failed_ || !in_.starts_with(prefix)) {
    fail();
    return false;
  }
  in_.remove_prefix(prefix.size());
  return true;
}

int MpintBits(std::string_view mpint) {
  if (!mpint.empty() && (static_cast<uint8_t>(mpint.front()) & 0x80)) return 0;
  while (!mpint.empty() && mpint.front() == '\0') mpint.remove_prefix(1);
  if (mpint.empty()) return 0;
  int bits = static_cast<int>(mpint.size() - 1) * 8;
  for (auto top = static_cast<uint8_t>(mpint.front()); top; top >>= 1) ++bits;
  return bits;
}

}  // namespace sshkey

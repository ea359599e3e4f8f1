// The SSH wire encoding (RFC 4251, section 5) as key files and key blobs use
// it: big-endian 32-bit integers, length-prefixed strings and mpints.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sshkey {

// Appends values in the wire encoding.
class WireWriter {
 public:
  void u32(uint32_t v);
  void string(std::string_view s);
  // A non-negative integer given by its big-endian magnitude: leading zero
  // bytes dropped, one zero byte put back when the top bit is set, and zero
  // written as the empty string.
  void mpint(std::span<const uint8_t> magnitude);
  void raw(std::string_view s) { out_.append(s); }

  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

// Reads values in the wire encoding; each read gives nothing once the input
// is too short, and the reader then stays failed.
class WireReader {
 public:
  explicit WireReader(std::string_view in) : in_(in) {}
  std::optional<uint32_t> u32();
  std::optional<std::string_view> string();
  // Strips exactly the given bytes from the front; false when they differ.
  bool expect(std::string_view prefix);
  std::string_view rest() const { return in_; }
  // True when every read so far succeeded and nothing is left.
  bool done() const { return !failed_ && in_.empty(); }
  bool failed() const { return failed_; }

 private:
  std::string_view fail() {
    failed_ = true;
    in_ = {};
    return {};
  }
  std::string_view in_;
  bool failed_ = false;
};

// The bit length of an mpint's value (0 for zero or a negative value).
int MpintBits(std::string_view mpint);

}  // namespace sshkey

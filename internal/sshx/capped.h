// A command's output kept within bounds: its start and its end, with the
// bytes between them read, dropped and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace sshx {

// How much of an output is kept: its first `head` bytes and its last `tail`
// bytes. The default keeps everything.
struct OutputLimit {
  size_t head = std::numeric_limits<size_t>::max();
  size_t tail = 0;
};

// Collects an output chunk by chunk in memory bounded by the limit (the tail
// is held in a buffer of at most twice its size). Once the output has grown
// past head + tail, what lies between is dropped; the cut then falls between
// whole lines when a line ends near it (within cutSlack bytes), else between
// whole UTF-8 characters, and the bytes given up for that count as left out
// too.
class CappedOutput {
 public:
  explicit CappedOutput(OutputLimit limit = {}) : limit_(limit) {}

  void Append(std::string_view chunk);

  // What was kept, once the output has ended. Start: the whole output, or
  // its start when some was left out. End: empty, or the end of the output
  // when some was left out. LeftOut: the number of bytes between the two.
  struct Kept {
    std::string start;
    std::string end;
    uint64_t leftOut = 0;
  };
  Kept Take();

  // Bytes seen so far.
  uint64_t Total() const { return total_; }

  // How far from the cut a line end is looked for.
  static constexpr size_t cutSlack = 512;

 private:
  OutputLimit limit_;
  std::string head_;
  std::string tail_;  // the latest bytes; trimmed to limit_.tail once twice that
  uint64_t total_ = 0;
};

}  // namespace sshx

// Reader of the OpenSSH client configuration (ssh_config(5)).
//
// It turns the Host blocks of the file into a flat list of entries, one per
// concrete alias, for import into the vault. It is deliberately not a resolver:
// no defaults from wildcard blocks, no first-match precedence, no Include, no
// Match evaluation and no token or "~" expansion; values are taken as written.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errs/error.h"

namespace sshconfig {

// One importable entry: one concrete alias of a Host block.
struct Host {
  std::string Alias;
  std::string HostName;      // the alias itself when the block has none
  std::string User;
  int64_t Port = 22;         // 22 unless the block has a Port that reads as a number from 1 to 65535
  std::string IdentityFile;  // the first of the block
  std::string ProxyJump;     // the first hop only; empty for "none"

  friend bool operator==(const Host&, const Host&) = default;
};

// The longest line the reader accepts, its line end included.
inline constexpr size_t maxLine = 65536;

// Returned (wrapped) when a line is longer than maxLine.
extern const errs::Error errLineTooLong;

// The most that the entries of one reading may hold, counted as the bytes of
// their texts plus the size of each entry. Every alias of a Host line copies
// its block, so a small file could otherwise expand to gigabytes.
inline constexpr size_t maxEntryBytes = 64 << 20;

// Returned (wrapped) when the entries would grow past maxEntryBytes.
extern const errs::Error errTooManyEntries;

// Returned (wrapped, with the line) when a value that an entry would take
// (an alias, HostName, User, IdentityFile, ProxyJump) is not valid UTF-8.
extern const errs::Error errNotUTF8;

// What a reading gives: the entries, and a failure when the reading stopped
// early. The entries read up to that point are kept even then.
struct Parsed {
  std::vector<Host> hosts;
  std::optional<errs::Error> err;
};

// ~/.ssh/config, or the failure to find the home folder.
errs::Result<std::string> DefaultPath();

// Reads the file at path. A missing file gives no entries and no failure; a
// file that is not a regular file (a FIFO, a device, a folder) is refused
// without blocking.
Parsed ParseFile(const std::string& path);

// Reads a configuration from a stream.
Parsed Parse(std::istream& in);
Parsed Parse(std::string_view text);

// Splits one trimmed line into its keyword and argument, accepting "key value",
// "key=value" and "key = value", and dropping double quotes around the argument.
std::pair<std::string, std::string> splitKV(std::string_view line);

}  // namespace sshconfig

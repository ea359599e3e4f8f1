// SSH key files in ~/.ssh: the rows of the listing, what a public key is,
// reading one key file, and creating a file exactly once with its mode.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"
#include "gui/app/json.h"

namespace gui {

// One listed private key file.
struct keyRow {
  std::string name;       // the file name inside ~/.ssh (getKeys lists its listedName)
  std::string path;       // its full path (getKeys lists its listedPath)
  std::string type;       // describeKey's type, or "encrypted" when no public half is at hand
  int64_t bits = 0;       // 0 when unknown
  std::string publicKey;  // "<type> <Base64 blob>", no comment; empty when unknown
  std::string comment;    // the .pub file's comment
  bool encrypted = false;
  std::string created;    // modification date, local time, YYYY-MM-DD
  std::vector<std::string> usedBy;  // titles of the saved hosts whose key path is this file
  template <class F>
  void jsonFields(F& f) {
    f("name", name);
    f("path", path);
    f("type", type);
    f("bits", bits);
    f("public", publicKey);
    f("comment", comment);
    f("encrypted", encrypted);
    f("created", created);
    f("used_by", usedBy);
  }
};

// The display type and size of a public key, given as its blob.
struct KeyKind {
  std::string type;
  int64_t bits = 0;
};
KeyKind describeKey(std::string_view blob);

// Files of ~/.ssh and files the user names are read up to this size (as
// OpenSSH does), and only when they are regular files.
inline constexpr size_t maxKeyFileBytes = 1 << 20;

// The row of a private key file, or nothing when the file is not a private
// key to list. "created" and "used_by" are the caller's.
std::optional<keyRow> readKey(const std::string& path);

// Creates path (never an existing file or link) with exactly the given mode,
// set on the open file whatever the umask, and writes all of bytes to disk.
// After any failure the file is gone again.
errs::Result<> writeExact(const std::string& path, std::string_view bytes, mode_t mode);

// The key types the generator offers, with their sizes and notes.
json keyTypes();

// True for a key name that would stand in for a file OpenSSH reads for
// another purpose ("config", "rc", "environment", "authorized-keys",
// "known-hosts..." and any ".pub" name), or that the listing passes over
// (those and "agent.sock").
bool shadowsOpenSSHFile(std::string_view name);

// An imported key text as it is stored: line ends made LF, white space at
// its end replaced by one line feed.
std::string storedKeyText(std::string_view text);

}  // namespace gui

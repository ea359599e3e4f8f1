// Directory listing on this machine and, over SFTP, on a host.
//
// Both listers give the same record for every entry of one directory. Neither
// walks subdirectories, filters names or hides dot-files.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "errs/error.h"

namespace fsx {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// One directory entry. For a symbolic link, Size, ModTime and Mode describe
// the link itself; only IsDir looks through it.
struct Entry {
  std::string Name;   // within the directory, no path
  int64_t Size = 0;
  Time ModTime{};
  bool IsDir = false;  // a directory, or a link to one
  std::string Mode;    // e.g. "-rw-r--r--", "drwxr-xr-x", "Lrwxrwxrwx"
  bool Link = false;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The type and permission text of a POSIX mode (st_mode: file type bits,
// set-user-ID, set-group-ID, sticky and the nine permission bits): type
// letters in the order "dalTLDpSugct?" for each property that holds, or a
// single "-" when none does, then "rwxrwxrwx" with "-" for each clear bit.
std::string modeString(uint32_t mode);

// RFC 3339 in the machine's local offset ("Z" for UTC), with the fraction of
// a second only when it is not zero, trailing zeros removed.
std::string formatTime(Time t);

// Joins a folder and a name with "/" and cleans the result lexically ("."
// and ".." resolved, doubled slashes dropped), as remote paths are joined.
std::string joinPath(const std::string& dir, const std::string& name);

// Refuses a path that holds a NUL byte ("open %q: invalid argument"): the
// system would read the path only up to it, so "/tmp\0/etc" would be /tmp.
errs::Result<> checkPath(const std::string& path);

// {"Name", "Size", "ModTime", "IsDir", "Mode", "Link"}.
void to_json(nlohmann::json& j, const Entry& e);
void to_json(nlohmann::ordered_json& j, const Entry& e);

// What both listers offer.
class Lister {
 public:
  virtual ~Lister() = default;
  // The folder a listing starts from: the user's home here, the login folder
  // on a host.
  virtual errs::Result<std::string> Home() = 0;
  virtual errs::Result<std::vector<Entry>> ReadDir(const std::string& path) = 0;
};

// This machine's file system. Entries come sorted by name in byte order; an
// entry that vanishes while it is read is skipped.
class Local : public Lister {
 public:
  // The home folder as the environment reports it.
  errs::Result<std::string> Home() override;
  errs::Result<std::vector<Entry>> ReadDir(const std::string& path) override;
};

}  // namespace fsx

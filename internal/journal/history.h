// The command history: lines typed into terminal tabs, newest first, kept in
// the vault's folder and sealed with the vault's key once it is unlocked.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atrest/atrest.h"
#include "errs/error.h"

namespace journal {

struct HistoryEntry {
  std::string Command;
  std::string Host;
  std::string At;  // RFC 3339

  static constexpr bool jsonExactNames = true;
  template <class F>
  void jsonFields(F& f) {
    f("command", Command);
    f("host", Host);
    f("at", At);
  }
};

// True when a command line looks like it carries a credential.
bool looksSecret(std::string_view line);

// A history file that could not be read (it does not parse, does not open
// with the vault's key, or cannot be read at all): where it was, and the name
// it is kept under beside the new one. keptAs is empty when it could not be
// moved; nothing is then written over it.
struct UnreadableFile {
  std::string file;
  std::string keptAs;
};

class History {
 public:
  static constexpr size_t maxEntries = 2000;
  static constexpr size_t maxCommand = 2000;  // bytes
  static constexpr size_t listLimit = 200;
  // A plain file larger than this reads as no history.
  static constexpr size_t maxFileBytes = 64 << 20;

  explicit History(std::string path = {});
  // Sets the plain file's path; done once, before the history is used.
  void SetPath(std::string path);

  // Stores one typed line unless it is empty after trimming, longer than
  // 2000 bytes or looks like a credential; returns whether it was stored.
  bool Record(std::string_view command, std::string host);

  void Add(HistoryEntry e);
  std::vector<HistoryEntry> List(const std::string& host, size_t limit);
  void Clear();
  // Switches to the sealed file, moving the plain file's entries into it:
  // its bytes as they are when there is no sealed file yet, else the entries
  // the sealed file lacks, in front of its own. When the sealed file cannot
  // be written or read back, the key is not kept and the history goes on
  // with its plain file.
  errs::Result<> SetKey(atrest::KeyPtr key);
  // The path of the file in use.
  std::string File();
  // The last file found unreadable in this run, if any.
  std::optional<UnreadableFile> Unreadable();

  // For tests: the clock that stamps entries.
  std::function<std::string()> clock;

 private:
  std::string fileLocked() const;
  void load();
  errs::Result<> persist();
  void add(HistoryEntry e);
  // The entries of a file: none when it is missing; a failure when it cannot
  // be read, does not open with the key or does not parse.
  errs::Result<std::optional<std::vector<HistoryEntry>>> read(const std::string& file, bool sealed,
                                                              std::string* bytes = nullptr);
  // Keeps an unreadable file out of the way and notes it; false when it
  // could not be moved.
  bool keepAside(const std::string& file);

  std::mutex mu_;
  std::string path_;
  std::vector<HistoryEntry> entries_;  // newest first
  bool loaded_ = false;
  atrest::KeyPtr key_;
  std::optional<UnreadableFile> unreadable_;
  // An unreadable file that could not be moved stands where the history is
  // written: nothing is written until the history is cleared.
  bool guarded_ = false;
};

}  // namespace journal

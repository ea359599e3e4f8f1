// The command history: lines typed into terminal tabs, newest first, kept in
// the vault's folder and sealed with the vault's key once it is unlocked.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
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
  // Switches to the sealed file, moving the plain file's bytes into it. When
  // the sealed file cannot be written or read back, the key is not kept and
  // the history goes on with its plain file.
  errs::Result<> SetKey(atrest::KeyPtr key);
  // The path of the file in use.
  std::string File();

  // For tests: the clock that stamps entries.
  std::function<std::string()> clock;

 private:
  std::string fileLocked() const;
  void load();
  errs::Result<> persist();

  std::mutex mu_;
  std::string path_;
  std::vector<HistoryEntry> entries_;  // newest first
  bool loaded_ = false;
  atrest::KeyPtr key_;
};

}  // namespace journal

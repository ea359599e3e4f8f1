// The session log: one hash-chained JSON line per terminal session opening or
// closing, kept in the vault's folder and sealed with the vault's key once the
// vault is unlocked. The digest of the newest line is also kept in a keychain
// item so that a cut or replaced end of the file shows.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "atrest/atrest.h"
#include "errs/error.h"
#include "keyring/keyring.h"

namespace gui {

// A record of the log, one line of compact JSON.
struct sessionEvent {
  int64_t Seq = 0;
  std::string Prev;
  std::string Kind;  // "open" or "close"
  int64_t ID = 0;
  std::string At;  // RFC 3339
  std::string Host;
  std::string Address;
  std::string Proto;
  std::string User;
  std::string Client;
  std::string TabID;
  std::string HostID;
  std::string Status;
};

// One session as the logs view shows it.
struct sessionRow {
  int64_t ID = 0;
  std::string Host;
  std::string Address;
  std::string Kind;
  std::string Started;
  std::optional<std::string> Ended;
  std::string Status;  // "connected", "closed" or "interrupted"
  std::string User;
  std::string Client;
  std::string TabID;
  std::string HostID;
};

// The result of the chain check.
struct logAudit {
  bool OK = true;
  int64_t Records = 0;
  std::string Path;
  int64_t Broken = 0;
  std::string Reason;
  bool Anchored = false;
  // Not sent: the digest of the last good line and its "seq".
  std::string head;
  int64_t lastSeq = 0;
};

nlohmann::ordered_json toJSON(const sessionEvent& e);
nlohmann::ordered_json toJSON(const sessionRow& r);
nlohmann::ordered_json toJSON(const logAudit& a);

// SHA-256 of a stored line (without its line end), 64 lower-case hex digits.
std::string digest(std::string_view line);

// File and text helpers shared by the session log and the history.
namespace logio {

// The JSON text of a value as the log and the history store it: compact, with
// invalid UTF-8 replaced rather than refused.
std::string compact(const nlohmann::ordered_json& j);

// The sealed file's name for a plain path: the extension of the last path
// element (from its last "." on) replaced by ".enc".
std::string sealedPath(const std::string& path);

// The current local time as RFC 3339 text with up to nine fractional digits
// (trailing zeros dropped) and the local UTC offset.
std::string nowRFC3339();

}  // namespace logio

// The login name of the user running the process ("local" when unknown) and
// the machine's name without a trailing ".local" ("this Mac" when unknown);
// worked out once.
const std::string& localUser();
const std::string& localClient();

// Finds the keychain item that holds the digest of the newest line; looked up
// once per log, none when there is no keychain.
using headLookup = std::function<std::shared_ptr<keyring::Backend>()>;

// The item "session-log-head" of the system keychain.
std::shared_ptr<keyring::Backend> keychainHead();

class sessionLog {
 public:
  static constexpr size_t maxRows = 500;
  static constexpr int64_t rotateSize = 8 * 1024 * 1024;
  static constexpr size_t maxLine = 1024 * 1024;

  explicit sessionLog(std::string path = {}, headLookup ring = keychainHead);
  // Sets the plain file's path; done once, before the log is used.
  void setPath(std::string path);

  // Records that a session is up; returns its ID, also when the record could
  // not be written.
  int64_t open(std::string_view host, std::string_view address, std::string_view proto, std::string_view tab,
               std::string_view hostRef);
  // Records that a session has ended.
  void close(int64_t id, std::string_view status);
  // The sessions in memory, newest first.
  std::vector<sessionRow> list();
  // The path of the file in use.
  std::string file();

  // Switches the log to sealed form with the vault's data key, moving the
  // plain records into a new sealed chain.
  errs::Result<> setKey(atrest::KeyPtr key);
  // Follows the chain of the current file and compares its end with the
  // keychain item.
  logAudit verify();

  // Follows the chain of one file without opening any sealed record.
  static logAudit walk(const std::string& path);

  // What stamps the records: the clock, and the user and machine named in
  // open records. Tests pin them.
  std::function<std::string()> clock = logio::nowRFC3339;
  std::string user = localUser();
  std::string client = localClient();

 private:
  std::string fileLocked() const;
  void load();
  void apply(const sessionEvent& e, std::map<int64_t, bool>* openSet);
  void trim();
  void append(sessionEvent e);
  void rotateIfBig();
  errs::Result<std::string> encode(const sessionEvent& e) const;
  std::optional<sessionEvent> decode(std::string_view line) const;
  errs::Result<> writeLine(const std::string& target, sessionEvent e);
  std::vector<sessionEvent> replay();
  void setAnchor(const std::string& d);
  std::optional<std::string> readAnchor();
  std::shared_ptr<keyring::Backend> ring();
  logAudit verifyLocked();

  std::mutex mu_;
  std::string path_;
  headLookup lookup_;
  std::shared_ptr<keyring::Backend> anchor_;
  bool anchorOnce_ = false;
  atrest::KeyPtr key_;
  bool loaded_ = false;
  int64_t seq_ = 0;
  std::string prev_;
  // The largest session ID handed out or read, so that IDs stay apart when a
  // new file starts its chain again at 1.
  int64_t lastID_ = 0;
  // Sessions opened here and not yet closed, with the generation of the
  // file their open record went to; an unlock that drops the plain file for
  // an existing sealed one starts a new generation.
  std::map<int64_t, uint64_t> live_;
  uint64_t generation_ = 0;
  std::deque<std::shared_ptr<sessionRow>> rows_;  // newest first
  std::map<int64_t, std::shared_ptr<sessionRow>> byID_;
};


namespace logio {

// Reads a file line by line the way the log is read: a line ends at a line
// feed (a carriage return before it is dropped), a last line without one still
// counts, and a line that with its line feed does not fit in 1 MiB ends the
// reading with a failure. The callback returns false to stop early.
errs::Result<> forEachLine(int fd, const std::string& path, const std::function<bool(std::string_view)>& fn);

}  // namespace logio

}  // namespace gui

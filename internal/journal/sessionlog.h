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

#include "atrest/atrest.h"
#include "errs/error.h"
#include "journal/files.h"
#include "jsonx/jsonx.h"
#include "keyring/keyring.h"

namespace journal {

// A record of the log, one line of compact JSON.
struct SessionEvent {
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

  static constexpr bool jsonExactNames = true;
  template <class F>
  void jsonFields(F& f) {
    f("seq", Seq);
    f("prev", Prev);
    f("event", Kind);
    f("id", ID);
    f("at", At);
    f("host", Host, jsonx::omitEmpty);
    f("address", Address, jsonx::omitEmpty);
    f("proto", Proto, jsonx::omitEmpty);
    f("user", User, jsonx::omitEmpty);
    f("client", Client, jsonx::omitEmpty);
    f("tab", TabID, jsonx::omitEmpty);
    f("host_id", HostID, jsonx::omitEmpty);
    f("status", Status, jsonx::omitEmpty);
  }
};

// One session as the logs view shows it.
struct SessionRow {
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

  template <class F>
  void jsonFields(F& f) {
    f("id", ID);
    f("host", Host);
    f("address", Address);
    f("kind", Kind);
    f("started", Started);
    f("ended", Ended, jsonx::omitEmpty);
    f("status", Status);
    f("user", User, jsonx::omitEmpty);
    f("client", Client, jsonx::omitEmpty);
    f("tab", TabID, jsonx::omitEmpty);
    f("host_id", HostID, jsonx::omitEmpty);
  }
};

// The result of the chain check.
struct LogAudit {
  bool OK = true;
  int64_t Records = 0;
  std::string Path;
  int64_t Broken = 0;
  std::string Reason;
  bool Anchored = false;
  // Where a log that this vault's key does not open was moved in this run.
  std::string SetAside;
  // Not sent: the digest of the last good line and its "seq", and the "seq"
  // of the good line whose digest is the anchor asked about (0: none).
  std::string head;
  int64_t lastSeq = 0;
  int64_t anchorSeq = 0;

  template <class F>
  void jsonFields(F& f) {
    f("ok", OK);
    f("records", Records);
    f("path", Path);
    f("broken_at", Broken, jsonx::omitEmpty);
    f("reason", Reason, jsonx::omitEmpty);
    f("anchored", Anchored);
    f("set_aside", SetAside, jsonx::omitEmpty);
  }
};

// SHA-256 of a stored line (without its line end), 64 lower-case hex digits.
std::string Digest(std::string_view line);

// The login name of the user running the process ("local" when unknown) and
// the machine's name without a trailing ".local" ("this Mac" when unknown);
// worked out once.
const std::string& localUser();
const std::string& localClient();

// Finds the keychain item that holds the digest of the newest line; looked up
// once per log, none when there is no keychain.
using HeadLookup = std::function<std::shared_ptr<keyring::Backend>()>;

// The item "session-log-head" of the system keychain.
std::shared_ptr<keyring::Backend> keychainHead();

class SessionLog {
 public:
  static constexpr size_t maxRows = 500;
  static constexpr int64_t rotateSize = 8 * 1024 * 1024;

  explicit SessionLog(std::string path = {}, HeadLookup ring = keychainHead);
  // Sets the plain file's path; done once, before the log is used.
  void SetPath(std::string path);

  // Records that a session is up; returns its ID, also when the record could
  // not be written.
  int64_t Open(std::string_view host, std::string_view address, std::string_view proto, std::string_view tab,
               std::string_view hostRef);
  // Records that a session has ended.
  void Close(int64_t id, std::string_view status);
  // The sessions in memory, newest first.
  std::vector<SessionRow> List();
  // The path of the file in use.
  std::string File();

  // Switches the log to sealed form with the vault's data key, moving the
  // plain records that the sealed file lacks onto its chain (a new one when
  // there is no sealed file yet).
  errs::Result<> SetKey(atrest::KeyPtr key);
  // Follows the chain of the current file and compares its end with the
  // keychain item.
  LogAudit Verify();

  // Follows the chain of one file without opening any sealed record; notes
  // where the anchor, when one is given, stands in it.
  static LogAudit Walk(const std::string& path, std::string_view anchor = {});

  // What stamps the records: the clock, and the user and machine named in
  // open records. Tests pin them.
  std::function<std::string()> clock = nowRFC3339;
  std::string user = localUser();
  std::string client = localClient();

 private:
  // One stored line as reading sees it: its digest, and its record when it
  // decodes with the key at hand; sealed tells a sealed line from a plain one.
  struct lineRead {
    std::string digest;
    std::optional<SessionEvent> record;
    bool sealed = false;
  };
  using lineFn = std::function<void(lineRead&)>;

  std::string fileLocked() const;
  void load();
  void apply(const SessionEvent& e, std::map<int64_t, bool>* openSet);
  void trim();
  void append(SessionEvent e);
  void rotateIfBig();
  errs::Result<std::string> encode(const SessionEvent& e) const;
  std::optional<SessionEvent> decode(std::string_view line, bool* sealed = nullptr) const;
  // Reads the non-empty lines of a file, or of text, as load reads them.
  bool readLine(std::string_view line, const lineFn& fn) const;
  errs::Result<> scan(const std::string& path, const lineFn& fn) const;
  errs::Result<> scanText(std::string_view text, const lineFn& fn) const;
  // Whether the anchor vouches for a file that ends with that digest: it
  // names it, or there is no anchor, or this run wrote that end itself.
  bool anchorHolds(const std::string& end);
  void setAnchor(const std::string& d);
  std::optional<std::string> readAnchor();
  std::shared_ptr<keyring::Backend> ring();
  LogAudit verifyLocked();

  std::mutex mu_;
  std::string path_;
  HeadLookup lookup_;
  std::shared_ptr<keyring::Backend> anchor_;
  bool anchorOnce_ = false;
  atrest::KeyPtr key_;
  bool loaded_ = false;
  int64_t seq_ = 0;
  std::string prev_;
  // Whether the anchor vouched for the end of the file when it was read
  // (or there is no anchor): only then do the records written move it, so
  // that an end altered while the app was stopped goes on showing.
  bool held_ = true;
  // The end this run wrote, or moved into the sealed file, while it held.
  std::string heldEnd_;
  // Where a sealed log that the key does not open was moved in this run.
  std::string setAside_;
  // The largest session ID handed out or read, so that IDs stay apart when a
  // new file starts its chain again at 1.
  int64_t lastID_ = 0;
  // Sessions opened here and not yet closed, with the generation of the
  // file their open record went to. Each switch to sealed form starts a new
  // generation; the sessions whose open records it carried over go with it.
  std::map<int64_t, uint64_t> live_;
  uint64_t generation_ = 0;
  std::deque<std::shared_ptr<SessionRow>> rows_;  // newest first
  std::map<int64_t, std::shared_ptr<SessionRow>> byID_;
};

}  // namespace journal

#include "journal/sessionlog.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>
#include <simdjson.h>

#include "sysx/base64.h"
#include "sysx/fd.h"
#include "sysx/files.h"

namespace journal {

namespace {

constexpr std::string_view reasonUnreadable = "record is not readable";
constexpr std::string_view reasonNotFollowing = "record does not follow the one before it";
constexpr std::string_view reasonMissing = "a record is missing";
constexpr std::string_view reasonAnchor = "the last record does not match the anchor held outside the file";

// The outer members of a stored line; a sealed line is written as one.
struct chainLink {
  int64_t Seq = 0;
  std::string Prev;
  std::string Ct;

  template <class F>
  void jsonFields(F& f) {
    f("seq", Seq);
    f("prev", Prev);
    f("ct", Ct);
  }
};

// Reads the outer members of a line without building a document; a line that
// is not a JSON object, or whose "seq", "prev" or "ct" has the wrong type,
// does not parse (null leaves a member as it was; of repeated members the
// last counts). This runs for every line of every chain check, so it uses the
// fast validating parser.
std::optional<chainLink> parseLink(std::string_view line) {
  thread_local simdjson::dom::parser parser;
  thread_local std::string padded;
  padded.assign(line);
  padded.resize(line.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::object obj;
  if (parser.parse(padded.data(), line.size(), false).get_object().get(obj)) return std::nullopt;
  chainLink link;
  for (auto field : obj) {
    if (field.value.is_null()) continue;
    if (field.key == "seq") {
      if (field.value.get_int64().get(link.Seq)) return std::nullopt;
    } else if (field.key == "prev" || field.key == "ct") {
      std::string_view v;
      if (field.value.get_string().get(v)) return std::nullopt;
      (field.key == "prev" ? link.Prev : link.Ct) = v;
    }
  }
  return link;
}

// A record's text; a member of the wrong type makes it unreadable.
std::optional<SessionEvent> parseRecord(std::string_view text) {
  auto j = jsonx::Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  SessionEvent e;
  if (!jsonx::DecodeJSON(j, e)) return std::nullopt;
  return e;
}

errs::Result<sysx::UniqueFd> openAppend(const std::string& path) {
  // Read too: the append looks at the file's last byte.
  sysx::UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return errs::Fail(errs::Error::FromErrno(errno, "open", path));
  return fd;
}

// Writes one line and its line feed in a single write and closes the file;
// after a last line without a line feed (a file edited by hand) the line
// starts a line of its own. A failed or short write cuts the file back to its
// size before the write, so no half line is left to break the chain.
errs::Result<> writeLineTo(sysx::UniqueFd fd, const std::string& path, const std::string& line) {
  if (auto r = sysx::AppendLine(fd.Get(), path, line); !r) return r;
  if (::close(fd.Release()) != 0) return errs::Fail(errs::Error::FromErrno(errno, "close", path));
  return {};
}

}  // namespace

std::string Digest(std::string_view line) {
  // One context per thread, set up once: the chain check hashes every line.
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char md[SHA256_DIGEST_LENGTH];
  unsigned int n = 0;
  if (!sha256 || !ctx || EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), line.data(), line.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), md, &n) != 1)
    SHA256(reinterpret_cast<const unsigned char*>(line.data()), line.size(), md);
  static constexpr char hexd[] = "0123456789abcdef";
  std::string out(2 * SHA256_DIGEST_LENGTH, '\0');
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = hexd[md[i] >> 4];
    out[2 * i + 1] = hexd[md[i] & 15];
  }
  return out;
}

const std::string& localUser() {
  static const std::string user = [] {
    std::vector<char> buf(16384);
    struct passwd pw, *res = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr && res->pw_name != nullptr &&
        *res->pw_name != '\0')
      return std::string(res->pw_name);
    return std::string("local");
  }();
  return user;
}

const std::string& localClient() {
  static const std::string client = [] {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::string("this Mac");
    std::string s(name);
    if (s.size() >= 6 && s.ends_with(".local")) s.resize(s.size() - 6);
    return s;
  }();
  return client;
}

std::shared_ptr<keyring::Backend> keychainHead() { return keyring::Named("session-log-head"); }

SessionLog::SessionLog(std::string path, HeadLookup ring) : path_(std::move(path)), lookup_(std::move(ring)) {}

void SessionLog::SetPath(std::string path) {
  std::lock_guard lk(mu_);
  path_ = std::move(path);
}

std::string SessionLog::fileLocked() const { return key_ ? sealedPath(path_) : path_; }

std::string SessionLog::File() {
  std::lock_guard lk(mu_);
  return fileLocked();
}

int64_t SessionLog::Open(std::string_view host, std::string_view address, std::string_view proto,
                         std::string_view tab, std::string_view hostRef) {
  std::lock_guard lk(mu_);
  load();
  int64_t id = std::max(seq_, lastID_) + 1;
  lastID_ = id;
  SessionEvent e;
  e.Kind = "open";
  e.ID = id;
  e.Host = host;
  e.Address = address;
  e.Proto = proto;
  e.TabID = tab;
  e.HostID = hostRef;
  e.User = user;
  e.Client = client;
  append(std::move(e));
  live_[id] = generation_;
  return id;
}

void SessionLog::Close(int64_t id, std::string_view status) {
  std::lock_guard lk(mu_);
  if (auto it = live_.find(id); it != live_.end()) {
    const bool dropped = it->second != generation_;
    live_.erase(it);
    // The session's open record went with the plain file that the unlock
    // dropped; in the sealed file its ID may name another session, whose row
    // a close record would end. Nothing is written.
    if (dropped) return;
  }
  load();
  SessionEvent e;
  e.Kind = "close";
  e.ID = id;
  e.Status = status;
  append(std::move(e));
}

std::vector<SessionRow> SessionLog::List() {
  std::lock_guard lk(mu_);
  load();
  std::vector<SessionRow> out;
  out.reserve(rows_.size());
  for (auto& r : rows_) out.push_back(*r);
  return out;
}

void SessionLog::append(SessionEvent e) {
  rotateIfBig();
  ++seq_;
  e.Seq = seq_;
  e.Prev = prev_;
  e.At = clock();
  auto line = encode(e);
  if (!line) return;
  if (!sysx::MakeFolders(sysx::ParentOf(path_))) return;
  std::string target = fileLocked();
  auto fd = openAppend(target);
  if (!fd) return;
  if (writeLineTo(std::move(*fd), target, *line)) {
    prev_ = Digest(*line);
    if (held_) {
      heldEnd_ = prev_;
      setAnchor(prev_);
    }
  }
  apply(e, nullptr);
  trim();
}

void SessionLog::rotateIfBig() {
  std::string cur = fileLocked();
  struct stat st;
  if (::stat(cur.c_str(), &st) != 0 || st.st_size < rotateSize) return;
  std::string aside = cur + "." + utcStamp();
  if (::rename(cur.c_str(), aside.c_str()) != 0) return;
  // The new file holds a chain of its own, so that it can be checked alone.
  seq_ = 0;
  prev_.clear();
}

errs::Result<std::string> SessionLog::encode(const SessionEvent& e) const {
  if (!key_) return Compact(jsonx::ToJSON(e));
  SessionEvent inner = e;
  inner.Seq = 0;
  inner.Prev.clear();
  std::string pt = Compact(jsonx::ToJSON(inner));
  auto blob = key_->Seal(atrest::labelSessionLog,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pt.data()), pt.size()));
  if (!blob) return errs::Fail(blob.error());
  return Compact(jsonx::ToJSON(chainLink{e.Seq, e.Prev, sysx::ToBase64(*blob)}));
}

std::optional<SessionEvent> SessionLog::decode(std::string_view line, bool* sealed) const {
  auto link = parseLink(line);
  if (!link) return std::nullopt;
  if (link->Ct.empty()) return parseRecord(line);
  if (sealed) *sealed = true;
  if (!key_) return std::nullopt;
  auto blob = sysx::FromBase64Bytes(link->Ct);
  if (!blob) return std::nullopt;
  auto pt = key_->Open(atrest::labelSessionLog, *blob);
  if (!pt) return std::nullopt;
  auto e = parseRecord(std::string_view(reinterpret_cast<const char*>(pt->data()), pt->size()));
  if (!e) return std::nullopt;
  e->Seq = link->Seq;
  e->Prev = link->Prev;
  return e;
}

bool SessionLog::readLine(std::string_view line, const lineFn& fn) const {
  if (line.empty()) return true;
  lineRead l;
  l.digest = Digest(line);
  l.record = decode(line, &l.sealed);
  fn(l);
  return true;
}

errs::Result<> SessionLog::scan(const std::string& path, const lineFn& fn) const {
  auto fd = sysx::OpenRegular(path);
  if (!fd) return errs::Fail(fd.error());
  return forEachLine(fd->Get(), path, [&](std::string_view line) { return readLine(line, fn); });
}

errs::Result<> SessionLog::scanText(std::string_view text, const lineFn& fn) const {
  return forEachLineIn(text, [&](std::string_view line) { return readLine(line, fn); });
}

void SessionLog::load() {
  if (loaded_) return;
  loaded_ = true;
  byID_.clear();
  const std::string current = fileLocked();
  std::map<int64_t, bool> openSet;
  std::string end;
  size_t opened = 0, shut = 0;
  (void)scan(current, [&](lineRead& l) {
    end = l.digest;
    if (l.sealed && key_) ++(l.record ? opened : shut);
    if (!l.record) return;
    seq_ = l.record->Seq;
    prev_ = l.digest;
    if (l.record->Kind == "open") lastID_ = std::max(lastID_, l.record->ID);
    apply(*l.record, &openSet);
  });
  held_ = anchorHolds(end);
  // Sealed lines of which none opens with this vault's key: another vault's
  // log. It is kept beside the new one, which starts its own chain.
  if (shut > 0 && opened == 0) {
    if (auto moved = setAside(current)) {
      setAside_ = *moved;
      rows_.clear();
      byID_.clear();
      openSet.clear();
      seq_ = 0;
      prev_.clear();
    }
  }
  for (auto& [id, _] : openSet) {
    auto it = byID_.find(id);
    if (it != byID_.end()) it->second->Status = "interrupted";
  }
  trim();
}

void SessionLog::apply(const SessionEvent& e, std::map<int64_t, bool>* openSet) {
  if (e.Kind == "open") {
    auto row = std::make_shared<SessionRow>();
    row->ID = e.ID;
    row->Host = e.Host;
    row->Address = e.Address;
    row->Kind = e.Proto;
    row->Started = e.At;
    row->Status = "connected";
    row->User = e.User;
    row->Client = e.Client;
    row->TabID = e.TabID;
    row->HostID = e.HostID;
    rows_.push_front(row);
    byID_[e.ID] = row;
    if (openSet) (*openSet)[e.ID] = true;
  } else if (e.Kind == "close") {
    if (auto it = byID_.find(e.ID); it != byID_.end()) {
      it->second->Ended = e.At;
      it->second->Status = e.Status;
    }
    if (openSet) openSet->erase(e.ID);
  }
}

void SessionLog::trim() {
  while (rows_.size() > maxRows) {
    auto& old = rows_.back();
    if (auto it = byID_.find(old->ID); it != byID_.end() && it->second == old) byID_.erase(it);
    rows_.pop_back();
  }
}

std::shared_ptr<keyring::Backend> SessionLog::ring() {
  if (!anchorOnce_) {
    anchorOnce_ = true;
    if (lookup_) anchor_ = lookup_();
  }
  return anchor_;
}

void SessionLog::setAnchor(const std::string& d) {
  if (auto r = ring()) (void)r->Set(d);
}

std::optional<std::string> SessionLog::readAnchor() {
  auto r = ring();
  if (!r) return std::nullopt;
  auto v = r->Get();
  if (!v || v->empty()) return std::nullopt;
  return *v;
}

bool SessionLog::anchorHolds(const std::string& end) {
  auto anchor = readAnchor();
  return !anchor || *anchor == end || (!heldEnd_.empty() && heldEnd_ == end);
}

namespace {

// A record's members as a text, without its place in a chain: a record moved
// into the sealed file keeps them all.
std::string unplaced(SessionEvent e) {
  e.Seq = 0;
  e.Prev.clear();
  return Compact(jsonx::ToJSON(e));
}

}  // namespace

errs::Result<> SessionLog::SetKey(atrest::KeyPtr key) {
  std::lock_guard lk(mu_);
  // The plain file's records, read with the key state of this moment, each
  // with its members as a text, and the digest of its last line. The rows
  // are read again from the sealed file, so the plain file is read only here.
  std::vector<std::pair<SessionEvent, std::string>> records;
  std::set<std::string> plainSet;
  std::set<int64_t> plainOpens;
  std::string plainEnd;
  (void)scan(path_, [&](lineRead& l) {
    plainEnd = l.digest;
    if (!l.record) return;
    auto text = unplaced(*l.record);
    plainSet.insert(text);
    if (l.record->Kind == "open") {
      plainOpens.insert(l.record->ID);
      lastID_ = std::max(lastID_, l.record->ID);
    }
    records.emplace_back(std::move(*l.record), std::move(text));
  });

  key_ = std::move(key);
  rows_.clear();
  byID_.clear();
  loaded_ = false;
  seq_ = 0;
  prev_.clear();
  const std::string sealed = fileLocked();
  // A switch starts a new generation of the file; the sessions whose open
  // records it carries over stay in it.
  auto switched = [&] {
    ++generation_;
    for (auto& [id, gen] : live_)
      if (plainOpens.contains(id)) gen = generation_;
  };
  if (records.empty()) {
    switched();
    return {};
  }

  // What the sealed file holds: its bytes, the records it has already, and
  // where its chain ends. A full one is moved aside first, as a record
  // written to it would.
  rotateIfBig();
  std::string have;
  if (auto text = sysx::ReadFile(sealed, 8 * rotateSize)) {
    have = std::move(*text);
  } else if (!text.error().Is(std::errc::no_such_file_or_directory)) {
    // A sealed file that cannot be read is kept aside, never written over.
    if (!isRegularFile(sealed)) {
      key_.reset();
      return errs::Fail(text.error());
    }
    auto moved = setAside(sealed);
    if (!moved) {
      key_.reset();
      return errs::Fail(moved.error());
    }
    setAside_ = *moved;
  }
  struct sealedLine {
    std::string digest;
    bool carried = false;  // a sealed record that the plain file holds too
  };
  std::vector<sealedLine> lines;
  std::set<std::string> haveSet;
  size_t opened = 0, shut = 0;
  int64_t endSeq = 0;
  std::string endDigest;
  (void)scanText(have, [&](lineRead& l) {
    sealedLine line{l.digest, false};
    if (l.sealed) ++(l.record ? opened : shut);
    if (l.record) {
      endSeq = l.record->Seq;
      endDigest = l.digest;
      auto text = unplaced(*l.record);
      line.carried = l.sealed && plainSet.contains(text);
      haveSet.insert(std::move(text));
    }
    lines.push_back(std::move(line));
  });
  if (shut > 0 && opened == 0) {
    // Another vault's log: kept aside; the plain records start a new chain.
    auto moved = setAside(sealed);
    if (!moved) {
      key_.reset();
      return errs::Fail(moved.error());
    }
    setAside_ = *moved;
    have.clear();
    lines.clear();
    haveSet.clear();
    endSeq = 0;
    endDigest.clear();
  }
  const bool existed = !lines.empty();
  const bool heldBefore = !existed || Walk(sealed).OK;

  // The anchor vouches for the move when it names the plain file's end, or
  // the sealed file's last line, or a line of it followed only by records
  // carried over from the plain file (a move cut short before it stored the
  // new end). Only then does the new end become the anchor.
  bool held = true;
  if (auto anchor = readAnchor()) {
    held = *anchor == plainEnd || (!heldEnd_.empty() && heldEnd_ == plainEnd);
    for (auto it = lines.rbegin(); !held && it != lines.rend(); ++it) {
      if (it->digest == *anchor) {
        held = true;
        break;
      }
      if (!it->carried) break;
    }
  }

  std::vector<SessionEvent> missing;
  for (auto& [e, text] : records)
    if (!haveSet.contains(text)) missing.push_back(std::move(e));
  // The end is stored before the plain file goes: a kill in between leaves
  // the plain file, and the next unlock finds nothing missing.
  std::string newEnd = lines.empty() ? std::string() : lines.back().digest;
  auto anchorEnd = [&] {
    if (!held) return;
    heldEnd_ = newEnd;
    setAnchor(newEnd);
  };
  if (missing.empty()) anchorEnd();
  bool keep = true;
  auto r = moveIntoSealed(
      path_, !missing.empty(),
      [&]() -> errs::Result<> {
        // The sealed file's bytes as they are, then each record it lacks,
        // renumbered onto its chain with its "id", "at" and every other
        // member as they were; written whole through a temporary file.
        std::string text = have;
        if (!text.empty() && text.back() != '\n') text += '\n';
        int64_t seq = endSeq;
        std::string prev = endDigest;
        for (auto& e : missing) {
          e.Seq = ++seq;
          e.Prev = prev;
          auto line = encode(e);
          if (!line) return errs::Fail(line.error());
          prev = Digest(*line);
          text += *line;
          text += '\n';
        }
        if (auto w = sysx::MakeFolders(sysx::ParentOf(path_)); !w) return w;
        if (auto w = sysx::ReplaceFile(sealed, text, sysx::TempName::TargetPlus(".tmp")); !w) return w;
        if (LogAudit a = Walk(sealed); !a.OK && heldBefore) {
          // Put back what was there: the plain file still has every record.
          (void)(existed ? sysx::ReplaceFile(sealed, have, sysx::TempName::TargetPlus(".tmp"))
                         : removeIfThere(sealed));
          return errs::Fail(errs::Errorf("sealed session log did not verify: {}", a.Reason));
        }
        newEnd = prev;
        anchorEnd();
        return {};
      },
      keep);
  if (!keep) {
    key_.reset();
    return r;
  }
  switched();
  return r;
}

LogAudit SessionLog::Walk(const std::string& path, std::string_view anchor) {
  LogAudit a;
  a.Path = path;
  auto fd = sysx::OpenRegular(path);
  if (!fd) {
    if (!fd.error().Is(std::errc::no_such_file_or_directory)) {
      a.OK = false;
      a.Reason = fd.error().Text();
    }
    return a;
  }
  int64_t last = 0;
  std::string head;
  auto r = forEachLine(fd->Get(), path, [&](std::string_view line) {
    if (line.empty()) return true;
    auto link = parseLink(line);
    if (!link) {
      a.OK = false;
      a.Broken = last + 1;
      a.Reason = reasonUnreadable;
      return false;
    }
    if (link->Prev != head) {
      a.OK = false;
      a.Broken = link->Seq;
      a.Reason = reasonNotFollowing;
      return false;
    }
    if (link->Seq != last + 1) {
      a.OK = false;
      a.Broken = link->Seq;
      a.Reason = reasonMissing;
      return false;
    }
    last = link->Seq;
    head = Digest(line);
    if (!anchor.empty() && head == anchor) a.anchorSeq = last;
    ++a.Records;
    return true;
  });
  if (!a.OK) return a;
  if (!r) {
    a.OK = false;
    a.Reason = r.error().Text();
    return a;
  }
  a.head = head;
  a.lastSeq = last;
  return a;
}

LogAudit SessionLog::verifyLocked() {
  auto anchor = readAnchor();
  LogAudit a = Walk(fileLocked(), anchor.value_or(""));
  a.SetAside = setAside_;
  if (!a.OK || !anchor) return a;
  a.Anchored = true;
  if (*anchor != a.head) {
    a.OK = false;
    // The records after the one the anchor names are the ones nothing
    // vouches for; when it names none, the end itself does not match.
    a.Broken = a.anchorSeq > 0 ? a.anchorSeq + 1 : a.lastSeq;
    a.Reason = reasonAnchor;
  }
  return a;
}

LogAudit SessionLog::Verify() {
  std::lock_guard lk(mu_);
  return verifyLocked();
}

}  // namespace journal

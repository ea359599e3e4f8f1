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
    setAnchor(prev_);
  }
  apply(e, nullptr);
  trim();
}

void SessionLog::rotateIfBig() {
  std::string cur = fileLocked();
  struct stat st;
  if (::stat(cur.c_str(), &st) != 0 || st.st_size < rotateSize) return;
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  std::string aside = fmt::format("{}.{:04}{:02}{:02}T{:02}{:02}{:02}", cur, tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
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

std::optional<SessionEvent> SessionLog::decode(std::string_view line) const {
  auto link = parseLink(line);
  if (!link) return std::nullopt;
  if (link->Ct.empty()) return parseRecord(line);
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

void SessionLog::load() {
  if (loaded_) return;
  loaded_ = true;
  byID_.clear();
  std::string current = fileLocked();
  auto fd = sysx::OpenRegular(current);
  if (!fd) return;
  std::map<int64_t, bool> openSet;
  (void)forEachLine(fd->Get(), current, [&](std::string_view line) {
    if (line.empty()) return true;
    auto e = decode(line);
    if (!e) return true;
    seq_ = e->Seq;
    prev_ = Digest(line);
    if (e->Kind == "open") lastID_ = std::max(lastID_, e->ID);
    apply(*e, &openSet);
    return true;
  });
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

std::vector<SessionEvent> SessionLog::replay() {
  std::vector<SessionEvent> out;
  auto fd = sysx::OpenRegular(path_);
  if (!fd) return out;
  (void)forEachLine(fd->Get(), path_, [&](std::string_view line) {
    if (line.empty()) return true;
    if (auto e = decode(line)) out.push_back(std::move(*e));
    return true;
  });
  return out;
}

errs::Result<> SessionLog::writeLine(const std::string& target, SessionEvent e) {
  ++seq_;
  e.Seq = seq_;
  e.Prev = prev_;
  auto line = encode(e);
  if (!line) return errs::Fail(line.error());
  if (auto r = sysx::MakeFolders(sysx::ParentOf(path_)); !r) return r;
  auto fd = openAppend(target);
  if (!fd) return errs::Fail(fd.error());
  if (auto r = writeLineTo(std::move(*fd), target, *line); !r) return r;
  prev_ = Digest(*line);
  return {};
}

errs::Result<> SessionLog::SetKey(atrest::KeyPtr key) {
  std::lock_guard lk(mu_);
  load();
  auto records = replay();
  key_ = std::move(key);
  rows_.clear();
  byID_.clear();
  loaded_ = false;
  // The chain position belongs to the plain file; the sealed file, read on
  // next use, sets its own. One that holds no record starts its chain at 1.
  seq_ = 0;
  prev_.clear();
  std::string sealed = fileLocked();
  if (exists(sealed)) ++generation_;
  bool keep = true;
  auto r = moveIntoSealed(
      path_, sealed, !records.empty(),
      [&]() -> errs::Result<> {
        for (auto& e : records)
          if (auto w = writeLine(sealed, std::move(e)); !w) return w;
        LogAudit a = Walk(sealed);
        if (!a.OK) return errs::Fail(errs::Errorf("sealed session log did not verify: {}", a.Reason));
        setAnchor(prev_);
        return {};
      },
      keep);
  if (!keep) key_.reset();
  return r;
}

LogAudit SessionLog::Walk(const std::string& path) {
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
  LogAudit a = Walk(fileLocked());
  if (!a.OK) return a;
  auto anchor = readAnchor();
  if (!anchor) return a;
  a.Anchored = true;
  if (*anchor != a.head) {
    a.OK = false;
    a.Broken = a.lastSeq;
    a.Reason = reasonAnchor;
  }
  return a;
}

LogAudit SessionLog::Verify() {
  std::lock_guard lk(mu_);
  return verifyLocked();
}

}  // namespace gui

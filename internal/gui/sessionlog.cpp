/*
 * Keeps a log of session openings and closings as one JSON line per record, each line carrying its
 * "seq" and the SHA-256 digest of the line before it, so any edit, gap or reordering breaks the
 * chain. Records are written either whole in a plain file or, once setKey gives a key, sealed into
 * a "ct" member of a ".enc" file, with "seq" and "prev" left outside so the chain can be checked
 * without the key. Reading is lazy: load replays the current file once into a newest-first row
 * list, capped at maxRows, and into the chain position seq_/prev_ that append continues from.
 * After each written line its digest is also stored through the keyring anchor, and verify walks
 * the file and compares its end with that value. Public members other than the static walk take
 * mu_; the private ones expect it held.
 */
#include "gui/sessionlog.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fmt/format.h>
#include <simdjson.h>

#include "model/time.h"
#include "sysx/base64.h"
#include "sysx/fd.h"
#include "sysx/files.h"

namespace gui {

using ojson = nlohmann::ordered_json;

namespace {

// Texts placed in logAudit::Reason by walk and verifyLocked; toJSON passes them on as "reason".
constexpr std::string_view reasonUnreadable = "record is not readable";
constexpr std::string_view reasonNotFollowing = "record does not follow the one before it";
constexpr std::string_view reasonMissing = "a record is missing";
constexpr std::string_view reasonAnchor = "the last record does not match the anchor held outside the file";

// The outer members of a stored line, read without building a document.
struct chainLink {
  // Stays 0 when the line has no usable "seq"; an empty ct marks a plain record to decode.
  int64_t seq = 0;
  std::string prev;
  std::string ct;
};

// Reads the outer members of a line; a line that is not a JSON object, or
// whose "seq", "prev" or "ct" has the wrong type, does not parse (null leaves
// a member as it was; of repeated members the last counts). This runs for
// every line of every chain check, so it uses the fast validating parser.
std::optional<chainLink> parseLink(std::string_view line) {
  // Parser and buffer are reused per thread; simdjson needs SIMDJSON_PADDING readable bytes after
  // the input, so the text is copied into a padded buffer.
  thread_local simdjson::dom::parser parser;
  thread_local std::string padded;
  padded.assign(line);
  padded.resize(line.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::object obj;
  // The padding is already there, so reallocation is turned off; any text that is not a JSON
  // object returns nullopt here.
  if (parser.parse(padded.data(), line.size(), false).get_object().get(obj)) return std::nullopt;
  chainLink link;
  for (auto field : obj) {
    if (field.value.is_null()) continue;
    if (field.key == "seq") {
      // A float, a string or a number outside int64 fails the whole line, not just the member.
      if (field.value.get_int64().get(link.seq)) return std::nullopt;
    } else if (field.key == "prev" || field.key == "ct") {
      std::string_view v;
      if (field.value.get_string().get(v)) return std::nullopt;
      (field.key == "prev" ? link.prev : link.ct) = v;
    }
  }
  // Other members are ignored; a line with none of the three gives seq 0 and empty prev and ct.
  return link;
}

// Member readers for a record: absent or null leaves the field, a value of the
// wrong type makes the record unreadable.
bool takeInt(const nlohmann::json& j, const char* name, int64_t& out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    // An unsigned value above INT64_MAX would wrap negative, so it is refused; 1.5 fails below as
    // not an integer.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = it->get<int64_t>();
    return true;
  }
  return false;
}

bool takeText(const nlohmann::json& j, const char* name, std::string& out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<sessionEvent> parseRecord(std::string_view text) {
  // Exceptions are off: a syntax error yields a discarded value. Unknown members are ignored; the
  // first failing reader rejects the record.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  sessionEvent e;
  if (!takeInt(j, "seq", e.Seq) || !takeText(j, "prev", e.Prev) || !takeText(j, "event", e.Kind) ||
      !takeInt(j, "id", e.ID) || !takeText(j, "at", e.At) || !takeText(j, "host", e.Host) ||
      !takeText(j, "address", e.Address) || !takeText(j, "proto", e.Proto) || !takeText(j, "user", e.User) ||
      !takeText(j, "client", e.Client) || !takeText(j, "tab", e.TabID) || !takeText(j, "host_id", e.HostID) ||
      !takeText(j, "status", e.Status))
    return std::nullopt;
  return e;
}

bool exists(const std::string& path) {
  struct stat st;
  // True for anything stat can see, a folder included.
  return ::stat(path.c_str(), &st) == 0;
}

// Removes a file when it is there; the failure of a removal otherwise.
errs::Result<> removeIfThere(const std::string& path) {
  // ENOENT counts as success, so removing twice does not fail.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errs::Fail(errs::Error::FromErrno(errno, "remove", path));
  return {};
}

errs::Result<sysx::UniqueFd> openAppend(const std::string& path) {
  // O_APPEND puts every write at the end of the file; mode 0600 applies only when the file is
  // created.
  sysx::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return errs::Fail(errs::Error::FromErrno(errno, "open", path));
  return fd;
}

// Writes one line and its line feed in a single write and closes the file. A
// failed or short write cuts the file back to its size before the write, so
// no half line is left to break the chain.
errs::Result<> writeLineTo(sysx::UniqueFd fd, const std::string& path, const std::string& line) {
  struct stat st;
  // The size before the write is what a failed write is cut back to.
  if (::fstat(fd.Get(), &st) != 0) return errs::Fail(errs::Error::FromErrno(errno, "stat", path));
  std::string buf = line + "\n";
  ssize_t n;
  do {
    n = ::write(fd.Get(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(buf.size())) {
    // Release hands the descriptor to close so UniqueFd does not close it again; a close failure
    // is reported though the line is written.
    if (::close(fd.Release()) != 0) return errs::Fail(errs::Error::FromErrno(errno, "close", path));
    return {};
  }
  // The error is taken before ftruncate, which could change errno.
  errs::Error err = n < 0 ? errs::Error::FromErrno(errno, "write", path)
                          : errs::Errorf("write {}: short write ({} of {} bytes)", path, n, buf.size());
  (void)!::ftruncate(fd.Get(), st.st_size);
  return errs::Fail(err);
}

}  // namespace

// Indent -1 gives one line; invalid UTF-8 becomes U+FFFD instead of throwing.
std::string logio::compact(const ojson& j) { return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

std::string digest(std::string_view line) {
  // One context per thread, set up once: the chain check hashes every line.
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // EVP_DigestInit_ex2 resets the context on each call; if fetching or any EVP step fails, the
  // one-shot SHA256 gives the same digest.
  thread_local std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char md[SHA256_DIGEST_LENGTH];
  unsigned int n = 0;
  if (!sha256 || !ctx || EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), line.data(), line.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), md, &n) != 1)
    SHA256(reinterpret_cast<const unsigned char*>(line.data()), line.size(), md);
  // Each byte gives two digits, high nibble first: 0xAB becomes "ab".
  static constexpr char hexd[] = "0123456789abcdef";
  std::string out(2 * SHA256_DIGEST_LENGTH, '\0');
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = hexd[md[i] >> 4];
    out[2 * i + 1] = hexd[md[i] & 15];
  }
  return out;
}

std::string logio::sealedPath(const std::string& path) {
  auto slash = path.find_last_of('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  auto dot = path.find_last_of('.');
  // "/d/sessions.log" gives "/d/sessions.enc"; in "/d.x/log" the dot lies before the last element,
  // so it gives "/d.x/log.enc".
  if (dot == std::string::npos || dot < base) return path + ".enc";
  return path.substr(0, dot) + ".enc";
}

std::string logio::nowRFC3339() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  // tm_gmtoff is the local offset in seconds, for example 3600 at UTC+1, passed to the formatter.
  localtime_r(&ts.tv_sec, &tm);
  return model::Time::FromUnix(ts.tv_sec, ts.tv_nsec, static_cast<int32_t>(tm.tm_gmtoff)).Format();
}

const std::string& localUser() {
  // A function-local static, so the lookup runs once even with several threads; any failure or an
  // empty name gives "local".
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
    // One byte is kept back so the name stays NUL-terminated if gethostname truncates it.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::string("this Mac");
    std::string s(name);
    // "box.local" becomes "box".
    if (s.size() >= 6 && s.ends_with(".local")) s.resize(s.size() - 6);
    return s;
  }();
  return client;
}

namespace {
// Texts that are left out of a record when empty.
void putIfSet(ojson& j, const char* name, const std::string& v) {
  // Empty texts are left out, keeping lines short.
  if (!v.empty()) j[name] = v;
}
}  // namespace

ojson toJSON(const sessionEvent& e) {
  // ordered_json keeps the insertion order, so a record always dumps with its members in the same
  // order.
  ojson j;
  j["seq"] = e.Seq;
  j["prev"] = e.Prev;
  j["event"] = e.Kind;
  j["id"] = e.ID;
  j["at"] = e.At;
  for (auto [name, v] : {std::pair{"host", &e.Host}, {"address", &e.Address}, {"proto", &e.Proto}, {"user", &e.User},
                         {"client", &e.Client}, {"tab", &e.TabID}, {"host_id", &e.HostID}, {"status", &e.Status}})
    putIfSet(j, name, *v);
  return j;
}

ojson toJSON(const sessionRow& r) {
  ojson j;
  j["id"] = r.ID;
  j["host"] = r.Host;
  j["address"] = r.Address;
  j["kind"] = r.Kind;
  j["started"] = r.Started;
  // "ended" is left out while the session is still open.
  if (r.Ended) j["ended"] = *r.Ended;
  j["status"] = r.Status;
  for (auto [name, v] : {std::pair{"user", &r.User}, {"client", &r.Client}, {"tab", &r.TabID}, {"host_id", &r.HostID}})
    putIfSet(j, name, *v);
  return j;
}

ojson toJSON(const logAudit& a) {
  ojson j;
  j["ok"] = a.OK;
  j["records"] = a.Records;
  j["path"] = a.Path;
  // broken_at only when a break was found; head and lastSeq are never sent.
  if (a.Broken != 0) j["broken_at"] = a.Broken;
  if (!a.Reason.empty()) j["reason"] = a.Reason;
  j["anchored"] = a.Anchored;
  return j;
}

errs::Result<> logio::forEachLine(int fd, const std::string& path, const std::function<bool(std::string_view)>& fn) {
  std::string buf;
  buf.reserve(64 * 1024);
  std::vector<char> chunk(64 * 1024);
  auto line = [](const char* p, size_t n) {
    // Drops one carriage return, so CRLF files read the same as LF files.
    if (n > 0 && p[n - 1] == '\r') --n;
    return std::string_view(p, n);
  };
  for (;;) {
    size_t start = 0;
    for (;;) {
      const char* base = buf.data() + start;
      auto* nl = static_cast<const char*>(memchr(base, '\n', buf.size() - start));
      if (nl == nullptr) break;
      size_t n = static_cast<size_t>(nl - base);
      // The line feed counts toward the limit: a line of maxLine-1 bytes plus its line feed still
      // passes.
      if (n + 1 > sessionLog::maxLine) return errs::Fail(errs::Error("line is longer than 1 MiB"));
      // A callback returning false ends the reading with success.
      if (!fn(line(base, n))) return {};
      start += n + 1;
    }
    buf.erase(0, start);
    // Left-over text with no line feed that already fills maxLine can no longer end within the
    // limit.
    if (buf.size() >= sessionLog::maxLine) return errs::Fail(errs::Error("line is longer than 1 MiB"));
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      // continue rescans the buffer, which holds no line feed after the erase, and reads again.
      if (errno == EINTR) continue;
      return errs::Fail(errs::Error::FromErrno(errno, "read", path));
    }
    if (n == 0) {
      // A last line with no line feed still reaches the callback; its return value no longer
      // matters.
      if (!buf.empty()) fn(line(buf.data(), buf.size()));
      return {};
    }
    buf.append(chunk.data(), static_cast<size_t>(n));
  }
}

std::shared_ptr<keyring::Backend> keychainHead() { return keyring::Named("session-log-head"); }

// Touches no file and no keychain; both wait for first use.
sessionLog::sessionLog(std::string path, headLookup ring) : path_(std::move(path)), lookup_(std::move(ring)) {}

void sessionLog::setPath(std::string path) {
  std::lock_guard lk(mu_);
  path_ = std::move(path);
}

// The ".enc" name once a key is set; the caller holds mu_.
std::string sessionLog::fileLocked() const { return key_ ? logio::sealedPath(path_) : path_; }

std::string sessionLog::file() {
  std::lock_guard lk(mu_);
  return fileLocked();
}

int64_t sessionLog::open(std::string_view host, std::string_view address, std::string_view proto,
                         std::string_view tab, std::string_view hostRef) {
  std::lock_guard lk(mu_);
  load();
  // load first so seq_ and lastID_ reflect the file; with seq_ 7 and lastID_ 3 the ID is 8, and
  // lastID_ keeps IDs rising after rotation resets seq_.
  int64_t id = std::max(seq_, lastID_) + 1;
  lastID_ = id;
  sessionEvent e;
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
  // Tags the session with the current file generation for close.
  live_[id] = generation_;
  return id;
}

void sessionLog::close(int64_t id, std::string_view status) {
  std::lock_guard lk(mu_);
  if (auto it = live_.find(id); it != live_.end()) {
    const bool dropped = it->second != generation_;
    live_.erase(it);
    // The session's open record went with the plain file that the unlock
    // dropped; in the sealed file its ID may name another session, whose row
    // a close record would end. Nothing is written.
    if (dropped) return;
  }
  // An ID that is not in live_, such as one from an earlier run, still gets a close record.
  load();
  sessionEvent e;
  e.Kind = "close";
  e.ID = id;
  e.Status = status;
  append(std::move(e));
}

std::vector<sessionRow> sessionLog::list() {
  std::lock_guard lk(mu_);
  load();
  std::vector<sessionRow> out;
  out.reserve(rows_.size());
  // Rows are copied, so callers do not see later status changes.
  for (auto& r : rows_) out.push_back(*r);
  return out;
}

void sessionLog::append(sessionEvent e) {
  // Rotation runs before numbering, so the record becomes seq 1 of a new file.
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
    // prev_ and the anchor move only when the whole line landed.
    prev_ = digest(*line);
    setAnchor(prev_);
  }
  // No open set: a new row counts as connected and is not tracked for "interrupted".
  apply(e, nullptr);
  trim();
}

void sessionLog::rotateIfBig() {
  std::string cur = fileLocked();
  struct stat st;
  if (::stat(cur.c_str(), &st) != 0 || st.st_size < rotateSize) return;
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  // The old file is renamed to its name plus a UTC stamp of the form YYYYMMDDTHHMMSS.
  std::string aside = fmt::format("{}.{:04}{:02}{:02}T{:02}{:02}{:02}", cur, tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // If the rename fails, the chain carries on in the same file.
  if (::rename(cur.c_str(), aside.c_str()) != 0) return;
  // The new file holds a chain of its own, so that it can be checked alone.
  seq_ = 0;
  prev_.clear();
}

errs::Result<std::string> sessionLog::encode(const sessionEvent& e) const {
  // Without a key the record is stored whole.
  if (!key_) return logio::compact(toJSON(e));
  sessionEvent inner = e;
  // The sealed copy carries seq 0 and no prev; the real values stay outside in the plain members
  // that walk reads.
  inner.Seq = 0;
  inner.Prev.clear();
  std::string pt = logio::compact(toJSON(inner));
  auto blob = key_->Seal(atrest::labelSessionLog,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pt.data()), pt.size()));
  // A seal failure is returned; append then writes nothing.
  if (!blob) return errs::Fail(blob.error());
  ojson j;
  j["seq"] = e.Seq;
  j["prev"] = e.Prev;
  j["ct"] = sysx::ToBase64(*blob);
  return logio::compact(j);
}

std::optional<sessionEvent> sessionLog::decode(std::string_view line) const {
  auto link = parseLink(line);
  if (!link) return std::nullopt;
  // A line without ct is read as a plain record, even in the sealed file.
  if (link->ct.empty()) return parseRecord(line);
  // A sealed line cannot be read without the key.
  if (!key_) return std::nullopt;
  auto blob = sysx::FromBase64Bytes(link->ct);
  if (!blob) return std::nullopt;
  auto pt = key_->Open(atrest::labelSessionLog, *blob);
  if (!pt) return std::nullopt;
  auto e = parseRecord(std::string_view(reinterpret_cast<const char*>(pt->data()), pt->size()));
  if (!e) return std::nullopt;
  // Seq and Prev come from the outer line, not from the sealed text.
  e->Seq = link->seq;
  e->Prev = link->prev;
  return e;
}

void sessionLog::load() {
  if (loaded_) return;
  // Set first, so a missing file is not retried; setKey clears it to read the new file.
  loaded_ = true;
  byID_.clear();
  std::string current = fileLocked();
  auto fd = sysx::OpenRegular(current);
  if (!fd) return;
  std::map<int64_t, bool> openSet;
  (void)logio::forEachLine(fd->Get(), current, [&](std::string_view line) {
    if (line.empty()) return true;
    auto e = decode(line);
    if (!e) return true;
    // seq_ and prev_ follow the last line that decodes; undecodable lines are skipped.
    seq_ = e->Seq;
    prev_ = digest(line);
    if (e->Kind == "open") lastID_ = std::max(lastID_, e->ID);
    apply(*e, &openSet);
    return true;
  });
  for (auto& [id, _] : openSet) {
    auto it = byID_.find(id);
    // Sessions opened in the file and never closed there were cut off by an earlier run.
    if (it != byID_.end()) it->second->Status = "interrupted";
  }
  trim();
}

void sessionLog::apply(const sessionEvent& e, std::map<int64_t, bool>* openSet) {
  if (e.Kind == "open") {
    auto row = std::make_shared<sessionRow>();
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
    // Rows go to the front, keeping rows_ newest first; byID_ maps an ID to the newest row
    // carrying it.
    rows_.push_front(row);
    byID_[e.ID] = row;
    if (openSet) (*openSet)[e.ID] = true;
  } else if (e.Kind == "close") {
    if (auto it = byID_.find(e.ID); it != byID_.end()) {
      it->second->Ended = e.At;
      it->second->Status = e.Status;
    }
    // A close whose ID has no row changes no row.
    if (openSet) openSet->erase(e.ID);
  }
}

void sessionLog::trim() {
  while (rows_.size() > maxRows) {
    auto& old = rows_.back();
    // A newer row may reuse the ID, so byID_ loses the entry only if it points at this exact row.
    if (auto it = byID_.find(old->ID); it != byID_.end() && it->second == old) byID_.erase(it);
    rows_.pop_back();
  }
}

std::shared_ptr<keyring::Backend> sessionLog::ring() {
  if (!anchorOnce_) {
    anchorOnce_ = true;
    // A null result is kept too, so the lookup never runs twice.
    if (lookup_) anchor_ = lookup_();
  }
  return anchor_;
}

void sessionLog::setAnchor(const std::string& d) {
  // A failed Set is not reported; without a keychain this does nothing.
  if (auto r = ring()) (void)r->Set(d);
}

std::optional<std::string> sessionLog::readAnchor() {
  auto r = ring();
  if (!r) return std::nullopt;
  auto v = r->Get();
  // An empty stored value counts as no anchor.
  if (!v || v->empty()) return std::nullopt;
  return *v;
}

std::vector<sessionEvent> sessionLog::replay() {
  std::vector<sessionEvent> out;
  // Reads path_, the plain file, whatever the key; setKey calls it before the key is set.
  auto fd = sysx::OpenRegular(path_);
  if (!fd) return out;
  (void)logio::forEachLine(fd->Get(), path_, [&](std::string_view line) {
    if (line.empty()) return true;
    if (auto e = decode(line)) out.push_back(std::move(*e));
    return true;
  });
  return out;
}

// Like append, but with no rotation, keeping the record's own "at", and returning errors instead
// of dropping them.
errs::Result<> sessionLog::writeLine(const std::string& target, sessionEvent e) {
  ++seq_;
  e.Seq = seq_;
  e.Prev = prev_;
  auto line = encode(e);
  if (!line) return errs::Fail(line.error());
  if (auto r = sysx::MakeFolders(sysx::ParentOf(path_)); !r) return r;
  auto fd = openAppend(target);
  if (!fd) return errs::Fail(fd.error());
  if (auto r = writeLineTo(std::move(*fd), target, *line); !r) return r;
  prev_ = digest(*line);
  return {};
}

errs::Result<> sessionLog::setKey(atrest::KeyPtr key) {
  std::lock_guard lk(mu_);
  load();
  // The plain records are read before key_ changes, since decode depends on the key.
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
  if (exists(sealed)) {
    // An existing sealed file wins: plain records are not copied, and the new generation keeps
    // close from writing records for sessions opened into the dropped file.
    ++generation_;
    return removeIfThere(path_);
  }
  // Nothing to copy: the key is set and nothing is written.
  if (records.empty()) return {};
  // Removes the partial sealed file and drops the key, leaving the plain file and plain mode in
  // place.
  auto undo = [&] {
    (void)::unlink(sealed.c_str());
    key_.reset();
  };
  for (auto& e : records) {
    if (auto r = writeLine(sealed, std::move(e)); !r) {
      undo();
      return r;
    }
  }
  // The new chain is checked before the plain file goes.
  logAudit a = walk(sealed);
  if (!a.OK) {
    undo();
    return errs::Fail(errs::Errorf("sealed session log did not verify: {}", a.Reason));
  }
  setAnchor(prev_);
  return removeIfThere(path_);
}

logAudit sessionLog::walk(const std::string& path) {
  logAudit a;
  a.Path = path;
  auto fd = sysx::OpenRegular(path);
  if (!fd) {
    // A missing file is a clean, empty chain with 0 records.
    if (!fd.error().Is(std::errc::no_such_file_or_directory)) {
      a.OK = false;
      a.Reason = fd.error().Text();
    }
    return a;
  }
  int64_t last = 0;
  std::string head;
  auto r = logio::forEachLine(fd->Get(), path, [&](std::string_view line) {
    if (line.empty()) return true;
    auto link = parseLink(line);
    if (!link) {
      a.OK = false;
      // The unreadable line's seq is unknown, so the next expected number is reported.
      a.Broken = last + 1;
      a.Reason = reasonUnreadable;
      return false;
    }
    // The first line must have an empty prev. This check comes first, so a deleted line usually
    // shows as not following: in 1,2,4 the fourth line's prev names the missing third.
    if (link->prev != head) {
      a.OK = false;
      a.Broken = link->seq;
      a.Reason = reasonNotFollowing;
      return false;
    }
    // Reached when prev matches but the number is off, as with a renumbered line.
    if (link->seq != last + 1) {
      a.OK = false;
      a.Broken = link->seq;
      a.Reason = reasonMissing;
      return false;
    }
    last = link->seq;
    head = digest(line);
    ++a.Records;
    return true;
  });
  // A chain break wins over a read error.
  if (!a.OK) return a;
  // A read failure or an overlong line.
  if (!r) {
    a.OK = false;
    a.Reason = r.error().Text();
    return a;
  }
  a.head = head;
  a.lastSeq = last;
  return a;
}

logAudit sessionLog::verifyLocked() {
  logAudit a = walk(fileLocked());
  if (!a.OK) return a;
  auto anchor = readAnchor();
  // With no anchor the result stands, with Anchored false.
  if (!anchor) return a;
  a.Anchored = true;
  if (*anchor != a.head) {
    a.OK = false;
    // An anchor over an empty file mismatches with Broken 0, so no broken_at is sent.
    a.Broken = a.lastSeq;
    a.Reason = reasonAnchor;
  }
  return a;
}

logAudit sessionLog::verify() {
  std::lock_guard lk(mu_);
  return verifyLocked();
}

}  // namespace gui

#include "journal/history.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "errs/utf8.h"
#include "journal/files.h"
#include "jsonx/jsonx.h"
#include "sysx/files.h"

namespace journal {

namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The entries of a history file's text; none when it does not parse as an
// array of entries. null, and a file that holds nothing at all, are an empty
// history.
std::optional<std::vector<HistoryEntry>> parseEntries(std::string_view text) {
  if (errs::utf8::TrimSpace(text).empty()) return std::vector<HistoryEntry>{};
  auto j = jsonx::Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  if (j.is_null()) return std::vector<HistoryEntry>{};
  if (!j.is_array()) return std::nullopt;
  // A null item would decode as an empty entry.
  for (auto& item : j)
    if (!item.is_object()) return std::nullopt;
  std::vector<HistoryEntry> out;
  if (!jsonx::DecodeJSON(j, out)) return std::nullopt;
  return out;
}

// A history file's text: its entries, newest first; null when there are none.
std::string historyText(const std::vector<HistoryEntry>& entries) {
  return entries.empty() ? "null" : Compact(jsonx::ToJSON(entries));
}

bool sameEntry(const HistoryEntry& a, const HistoryEntry& b) {
  return a.Command == b.Command && a.Host == b.Host && a.At == b.At;
}

}  // namespace

bool looksSecret(std::string_view line) {
  // Lower-cased as Unicode lower-cases: besides A to Z, two letters outside
  // ASCII become ASCII letters that the marks hold, the dotted capital I
  // (U+0130) and the Kelvin sign (U+212A). Every other letter stays outside
  // ASCII, so it can neither make nor break a mark.
  std::string lower;
  lower.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c >= 'A' && c <= 'Z') {
      lower += static_cast<char>(c + 32);
    } else if (line.substr(i, 2) == "\xc4\xb0") {
      lower += 'i';
      i += 1;
    } else if (line.substr(i, 3) == "\xe2\x84\xaa") {
      lower += 'k';
      i += 2;
    } else {
      lower += static_cast<char>(c);
    }
  }
  static constexpr std::array<std::string_view, 7> marks = {"password=", "passwd ", "token=",     "secret=",
                                                            "api_key=",  "apikey=", "-----begin"};
  return std::any_of(marks.begin(), marks.end(), [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

History::History(std::string path) : clock(nowRFC3339), path_(std::move(path)) {}

void History::SetPath(std::string path) {
  std::lock_guard lk(mu_);
  path_ = std::move(path);
}

std::string History::fileLocked() const { return key_ ? sealedPath(path_) : path_; }

std::string History::File() {
  std::lock_guard lk(mu_);
  return fileLocked();
}

bool History::Record(std::string_view command, std::string host) {
  std::string_view c = errs::utf8::TrimSpace(command);
  if (c.empty() || c.size() > maxCommand || looksSecret(c)) return false;
  Add(HistoryEntry{std::string(c), std::move(host), clock()});
  return true;
}

void History::Add(HistoryEntry e) {
  std::lock_guard lk(mu_);
  load();
  add(std::move(e));
  (void)persist();
}

void History::add(HistoryEntry e) {
  if (!entries_.empty() && entries_.front().Command == e.Command && entries_.front().Host == e.Host) {
    entries_.front().At = std::move(e.At);
  } else {
    entries_.insert(entries_.begin(), std::move(e));
  }
  // Also when only the newest entry's time changed: a file written elsewhere
  // may hold more than the cap.
  if (entries_.size() > maxEntries) entries_.resize(maxEntries);
}

std::vector<HistoryEntry> History::List(const std::string& host, size_t limit) {
  std::lock_guard lk(mu_);
  load();
  std::vector<HistoryEntry> out;
  for (auto& e : entries_) {
    if (out.size() >= limit) break;
    if (host.empty() || e.Host == host) out.push_back(e);
  }
  return out;
}

void History::Clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
  loaded_ = true;
  // Clearing is the user's word that nothing of the old file matters: one
  // left in place is written over, and no longer worth a word.
  if (guarded_) unreadable_.reset();
  guarded_ = false;
  (void)persist();
}

std::optional<UnreadableFile> History::Unreadable() {
  std::lock_guard lk(mu_);
  load();
  return unreadable_;
}

errs::Result<std::optional<std::vector<HistoryEntry>>> History::read(const std::string& file, bool sealed,
                                                                     std::string* bytes) {
  std::string text;
  if (sealed) {
    auto pt = key_->OpenFile(file, atrest::labelHistory);
    if (!pt) {
      if (pt.error().Is(std::errc::no_such_file_or_directory)) return std::nullopt;
      return errs::Fail(pt.error());
    }
    text.assign(pt->begin(), pt->end());
  } else {
    auto t = sysx::ReadFile(file, maxFileBytes);
    if (!t) {
      if (t.error().Is(std::errc::no_such_file_or_directory)) return std::nullopt;
      return errs::Fail(t.error());
    }
    text = std::move(*t);
  }
  auto entries = parseEntries(text);
  if (!entries) return errs::Fail(errs::Errorf("{} is not a command history", file));
  if (bytes) *bytes = std::move(text);
  return entries;
}

bool History::keepAside(const std::string& file) {
  // Something else in the way (a folder, a device) is no history file; writes
  // over it fail by themselves.
  if (!isRegularFile(file)) return true;
  auto moved = setAside(file);
  unreadable_ = UnreadableFile{file, moved ? *moved : std::string()};
  return moved.has_value();
}

void History::load() {
  if (loaded_) return;
  loaded_ = true;
  entries_.clear();
  std::string file = fileLocked();
  auto got = read(file, key_ != nullptr);
  if (!got) {
    guarded_ = !keepAside(file);
    return;
  }
  if (*got) entries_ = std::move(**got);
}

errs::Result<> History::persist() {
  if (guarded_)
    return errs::Fail(errs::Errorf("history file {} could not be read and is left as it is", fileLocked()));
  if (auto r = sysx::MakeFolders(sysx::ParentOf(path_)); !r) return r;
  std::string data = historyText(entries_);
  if (key_) return key_->SealToFile(sealedPath(path_), atrest::labelHistory, bytesOf(data));
  return sysx::ReplaceFile(path_, data, sysx::TempName::TargetPlus(".tmp"));
}

errs::Result<> History::SetKey(atrest::KeyPtr key) {
  std::lock_guard lk(mu_);
  std::string plainBytes;
  auto plain = read(path_, false, &plainBytes);
  key_ = std::move(key);
  entries_.clear();
  loaded_ = false;
  guarded_ = false;
  if (!plain) {
    // Kept aside, or left where it is when it cannot be moved; either way
    // there is nothing to move.
    (void)keepAside(path_);
    return {};
  }
  if (!*plain) return {};
  const std::string sealed = sealedPath(path_);
  auto have = read(sealed, true);
  if (!have) {
    if (!keepAside(sealed)) {
      key_.reset();
      return errs::Fail(have.error());
    }
    have = std::nullopt;
  }
  // With no sealed file yet, the plain file's bytes are sealed as they are.
  // Else the entries it lacks (recorded while the vault was locked, or kept
  // when a move was cut short) go in front of its own, oldest first.
  const bool first = !*have;
  std::string data = plainBytes;
  bool missing = first;
  if (!first) {
    entries_ = std::move(**have);
    const auto& from = **plain;
    for (auto it = from.rbegin(); it != from.rend(); ++it) {
      if (std::any_of(entries_.begin(), entries_.end(), [&](const HistoryEntry& e) { return sameEntry(e, *it); }))
        continue;
      add(*it);
      missing = true;
    }
    data = historyText(entries_);
    entries_.clear();
  }
  bool keep = true;
  auto r = moveIntoSealed(
      path_, missing,
      [&]() -> errs::Result<> {
        if (auto w = key_->SealToFile(sealed, atrest::labelHistory, bytesOf(data)); !w) return w;
        if (auto back = key_->OpenFile(sealed, atrest::labelHistory); !back) {
          // A sealed file of our own making that does not open holds nothing
          // else: the plain file still has every entry.
          if (first) (void)::unlink(sealed.c_str());
          return errs::Fail(back.error());
        }
        return {};
      },
      keep);
  if (!keep) key_.reset();
  return r;
}

}  // namespace journal

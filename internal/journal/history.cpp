#include "journal/history.h"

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
// array of entries (null is an empty history).
std::vector<HistoryEntry> parseEntries(std::string_view text) {
  auto j = jsonx::Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return {};
  // A null item would decode as an empty entry.
  for (auto& item : j)
    if (!item.is_object()) return {};
  std::vector<HistoryEntry> out;
  if (!jsonx::DecodeJSON(j, out)) return {};
  return out;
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
  if (!entries_.empty() && entries_.front().Command == e.Command && entries_.front().Host == e.Host) {
    entries_.front().At = std::move(e.At);
  } else {
    entries_.insert(entries_.begin(), std::move(e));
  }
  // Also when only the newest entry's time changed: a file written elsewhere
  // may hold more than the cap.
  if (entries_.size() > maxEntries) entries_.resize(maxEntries);
  (void)persist();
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
  (void)persist();
}

void History::load() {
  if (loaded_) return;
  loaded_ = true;
  entries_.clear();
  if (key_) {
    auto pt = key_->OpenFile(sealedPath(path_), atrest::labelHistory);
    if (pt) entries_ = parseEntries(std::string_view(reinterpret_cast<const char*>(pt->data()), pt->size()));
    return;
  }
  if (auto text = sysx::ReadFile(path_, maxFileBytes)) entries_ = parseEntries(*text);
}

errs::Result<> History::persist() {
  if (auto r = sysx::MakeFolders(sysx::ParentOf(path_)); !r) return r;
  std::string data = entries_.empty() ? "null" : Compact(jsonx::ToJSON(entries_));
  if (key_) return key_->SealToFile(sealedPath(path_), atrest::labelHistory, bytesOf(data));
  return sysx::ReplaceFile(path_, data, sysx::TempName::TargetPlus(".tmp"));
}

errs::Result<> History::SetKey(atrest::KeyPtr key) {
  std::lock_guard lk(mu_);
  key_ = std::move(key);
  entries_.clear();
  loaded_ = false;
  auto plain = sysx::ReadFile(path_, maxFileBytes);
  if (!plain) return {};
  std::string sealed = sealedPath(path_);
  bool keep = true;
  auto r = moveIntoSealed(
      path_, sealed, true,
      [&]() -> errs::Result<> {
        if (auto w = key_->SealToFile(sealed, atrest::labelHistory, bytesOf(*plain)); !w) return w;
        if (auto back = key_->OpenFile(sealed, atrest::labelHistory); !back) return errs::Fail(back.error());
        return {};
      },
      keep);
  if (!keep) key_.reset();
  return r;
}

}  // namespace journal
